#include "settings/settings_load.h"

#include "base/filesystem.h"
#include "base/log.h"
#include "settings/sensor_assembly.h"
#include "settings/settings_defaults.h"

namespace sw {
namespace {

const char* kDockerRefusal =
    "sensor.kubernetes.runtime = docker is no longer supported.\n"
    "\n"
    "\t\t\tTo migrate:\n"
    "\t\t\t- Run 'sablewirectl sensor stop'\n"
    "\t\t\t- Stop running docker containers: \"docker stop $(docker ps -a -q --filter \"name=k8s_\") | xargs "
    "docker rm\"\n"
    "\t\t\t- Remove 'sensor.kubernetes.runtime = docker' from sablewirectl.yaml\n"
    "\t\t\t- Rerun 'sablewirectl sensor deploy'";

std::string extensionOf(const std::string& path) {
  std::string base = baseName(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot + 1);
}

// The settings file is where operators put the API and registry passwords: one that others can read
// gives them away.
void warnIfSecretsExposed(const SettingsStore& s, const std::string& path) {
  static const char* const kSecretKeys[] = {"sensor.api.password",
                                            "sensor.bootstrap.credentials.registry_password",
                                            "sensor.pairing.token", "tailscale.auth_key"};
  bool holdsSecret = false;
  for (const char* key : kSecretKeys) holdsSecret = holdsSecret || s.fileHolds(key);
  auto info = fs().stat(path);
  if (!holdsSecret || !info || (info->mode & 044) == 0) return;
  log::warn(
      "settings file {} holds secrets and is readable by others than its owner (mode {:04o}): chmod 600 it",
      path, info->mode);
}

}  // namespace

void applyDeprecatedKeys(SettingsStore& s) {
  if (s.isSet("sensor.install_k3s")) {
    s.set("sensor.kubernetes.install", s.getBool("sensor.install_k3s"));
    log::warn("sensor.install_k3s is DEPRECATED. use sensor.kubernetes.install instead");
  }
  struct Moved {
    const char* from;
    const char* to;
  } moved[] = {
      {"sensor.bootstrap.credentials.docker_registry", "sensor.bootstrap.credentials.container_registry"},
      {"sensor.bootstrap.credentials.docker_username", "sensor.bootstrap.credentials.registry_username"},
      {"sensor.bootstrap.credentials.docker_password", "sensor.bootstrap.credentials.registry_password"},
  };
  for (const auto& m : moved) {
    if (!s.isSet(m.from)) continue;
    s.set(m.to, s.getString(m.from));
    log::warn("{} is DEPRECATED. use {} instead", m.from, m.to);
  }
  for (const char* gone : {"sensor.bootstrap.mode", "sensor.bootstrap.dir"}) {
    if (s.isSet(gone)) log::warn("{} is DEPRECATED and no longer used and is safe to remove", gone);
  }
}

Result<Sensor> loadSettings(const std::string& configFlag, SettingsStore& s) {
  setDefaults(s);
  std::string path;
  std::string format = "yaml";
  Error readError;
  bool found = true;
  if (!configFlag.empty()) {
    path = configFlag;
    std::string ext = extensionOf(path);
    if (ext == "yaml" || ext == "yml") {
      format = "yaml";
    } else if (ext == "json") {
      format = "json";
    } else {
      found = false;
      readError = Error(fmt::format("Unsupported Config Type {}", quote(ext)));
    }
  } else {
    std::string candidate = joinPath(kSettingsDir, kSettingsName);
    if (fs().exists(candidate)) {
      path = candidate;
    } else {
      found = false;
      readError = Error(fmt::format("Config File {} Not Found in {}", quote(kSettingsName),
                                    quote(fmt::format("[{}]", kSettingsDir))));
    }
  }
  s.enableEnvironment();
  if (found) {
    if (auto st = s.readFile(path, format); !st) {
      found = false;
      readError = st.error();
    }
  }
  if (!found) {
    return fail(fatalError(fmt::format("error parsing config file: {} '{}'", path, readError.message())));
  }
  log::info("using config file: {}", path);
  applyDeprecatedKeys(s);
  warnIfSecretsExposed(s, path);
  if (s.getString("sensor.kubernetes.runtime") == "docker") return fail(fatalError(kDockerRefusal));
  return newSensor(s);
}

}  // namespace sw
