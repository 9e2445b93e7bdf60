#include "install/payloads.h"

#include "base/filesystem.h"
#include "base/log.h"

namespace sw::payloads {

// Interim: the embedded files arrive with the build-time embedding facility.
Payload k3sExecutable() { return {"k3s", "", true}; }
Payload k3sInstallScript() { return {"k3s.sh", "", true}; }
Payload applianceStopScript() { return {"stop-k3s-sensor-cluster.sh", "", false}; }
Payload containerdTemplate() { return {"config.toml.tmpl", "", false}; }
Payload rke2Executable() { return {"rke2", "", true}; }
Payload rke2RuntimeImage() { return {"rke2-runtime.tar.zst", "", true}; }
Payload rke2KillAllScript() { return {"rke2-killall.sh", "", false}; }

Status install(const Payload& p, const std::string& path, mode_t mode) {
  if (p.standIn) log::warn("installing the development stand-in for {} to {}", p.name, path);
  return fs().writeFile(path, p.data, mode);
}

}  // namespace sw::payloads
