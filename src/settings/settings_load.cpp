/*
 * Runs the start-up load in a fixed order: defaults, choice of file and format, environment, file,
 * deprecated keys, runtime check, and last the building of the Sensor. Trouble in choosing or
 * reading the file is kept in `found` and `readError`, so those cases meet in one fatal return.
 * Deprecated keys must be carried over before newSensor runs, because it reads the new names
 * alone.
 */
#include "settings/settings_load.h"

#include "base/filesystem.h"
#include "base/log.h"
#include "settings/sensor_assembly.h"
#include "settings/settings_defaults.h"
#include "settings/settings_schema.h"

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
  // Taking the base name first keeps a dot in a directory from counting: "/etc/x.d/conf" has no
  // extension, while "a.b.json" gives "json".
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
  // 044 masks the read bits of group and others: 0640 leaves 040 and warns, 0600 leaves 0 and
  // stays silent. A failed stat also skips the warning.
  if (!holdsSecret || !info || (info->mode & 044) == 0) return;
  log::warn(
      "settings file {} holds secrets and is readable by others than its owner (mode {:04o}): chmod 600 it",
      path, info->mode);
}

}  // namespace

void applyDeprecatedKeys(SettingsStore& s) {
  for (const auto& d : deprecatedSettings()) {
    // The schema gives these keys no default, so a set one was supplied by the operator.
    if (!s.isSet(d.key)) continue;
    if (d.replacedBy.empty()) {
      log::warn("{} is DEPRECATED and no longer used and is safe to remove", d.key);
      continue;
    }
    // The flag picks the getter so that the successor keeps its type: `sensor.install_k3s: false`
    // becomes a boolean false in `sensor.kubernetes.install`.
    if (d.boolean) {
      s.set(d.replacedBy, s.getBool(d.key));
    } else {
      s.set(d.replacedBy, s.getString(d.key));
    }
    log::warn("{} is DEPRECATED. use {} instead", d.key, d.replacedBy);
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
    // The match is case-sensitive, and existence is not tested here: a missing file shows up as an
    // error of readFile.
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
      // `path` stays empty in this case, so the final message names the file only inside its
      // quoted reason.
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
  // Checked before newSensor, so a refused runtime never gets as far as an installer.
  if (s.getString("sensor.kubernetes.runtime") == "docker") return fail(fatalError(kDockerRefusal));
  return newSensor(s);
}

}  // namespace sw
