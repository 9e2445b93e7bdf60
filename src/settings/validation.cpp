#include "settings/validation.h"

#include <algorithm>
#include <vector>

#include "install/kube_install_config.h"
#include "install/kube_installer.h"

namespace sw {
namespace {

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

// A port is 1 to 65535; anything else (including an out-of-range setting that read as 0) would only fail
// later, in the cluster or the ingress, after the host was already changed.
void checkPort(int64_t port, const std::string& fieldPath, const std::string& field,
               std::vector<std::string>& out) {
  if (port >= 1 && port <= 65535) return;
  out.push_back(fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", fieldPath,
                            field, port < 1 ? "min" : "max"));
}

void checkKubernetes(const Kubernetes& k, const std::string& path, std::vector<std::string>& out) {
  auto entry = [&](const std::string& fieldPath, const std::string& field) {
    out.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the 'oneof' tag", fieldPath, field));
  };
  if (!oneOf(k.Distro, {"k3s", "rke2"})) entry(path + ".Distro", "Distro");
  // In field order, as the rest: AllowPorts comes before RegistryConfig.
  for (size_t i = 0; i < k.AllowPorts.size(); ++i) {
    checkPort(k.AllowPorts[i].Port, fmt::format("{}.AllowPorts[{}].Port", path, i), "Port", out);
  }
  if (!oneOf(k.RegistryConfig.ReleaseChannel, {"development", "testing", "release"})) {
    entry(path + ".RegistryConfig.ReleaseChannel", "ReleaseChannel");
  }
}

// The installer's own copy of the cluster settings, when there is an installer.
const Kubernetes* installerKubernetes(const Sensor& s) {
  const KubeInstallConfig* cfg = s.Installer ? s.Installer->installConfig() : nullptr;
  return cfg ? &cfg->Kubernetes : nullptr;
}

}  // namespace

Status validateSensor(const Sensor& s) {
  std::vector<std::string> lines;
  checkKubernetes(s.Kubernetes, "Sensor.Kubernetes", lines);
  if (const Kubernetes* copy = installerKubernetes(s)) {
    checkKubernetes(*copy, "Sensor.Installer.KubeInstallConfig.Kubernetes", lines);
  }
  if (s.API.Kind != "sensor-api") {
    lines.push_back("Key: 'Sensor.API.Kind' Error:Field validation for 'Kind' failed on the 'oneof' tag");
  }
  checkPort(s.API.Ingress.ListenPort, "Sensor.API.Ingress.ListenPort", "ListenPort", lines);
  checkPort(s.API.Ingress.ListenPortSSL, "Sensor.API.Ingress.ListenPortSSL", "ListenPortSSL", lines);
  if (lines.empty()) return {};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return fail(text);
}

}  // namespace sw
