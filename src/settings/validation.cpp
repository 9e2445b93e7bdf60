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

void checkKubernetes(const Kubernetes& k, const std::string& path, std::vector<std::string>& out) {
  auto entry = [&](const std::string& fieldPath, const std::string& field) {
    out.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the 'oneof' tag", fieldPath, field));
  };
  if (!oneOf(k.Distro, {"k3s", "rke2"})) entry(path + ".Distro", "Distro");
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
  if (lines.empty()) return {};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return fail(text);
}

}  // namespace sw
