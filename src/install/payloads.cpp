/*
 * Turns fixed file names into payloads taken from the table embedded in the executable, and writes
 * them to disk on request. A name the table lacks still yields a payload, marked missing, so a
 * lookup has no error to handle and install reports the gap.
 */
#include "install/payloads.h"

#include "base/embedded.h"
#include "base/filesystem.h"
#include "base/log.h"

namespace sw::payloads {
namespace {

Payload lookup(const char* name) {
  const embedded::File* f = embedded::find(name);
  if (f == nullptr) return {name, "", false, true};
  return {name, f->data, f->standIn, false};
}

}  // namespace

Payload k3sExecutable() { return lookup("k3s"); }
Payload k3sInstallScript() { return lookup("k3s.sh"); }
Payload applianceStopScript() { return lookup("stop-k3s-sensor-cluster.sh"); }
Payload containerdTemplate() { return lookup("containerd-config.toml.tmpl"); }
Payload rke2Executable() { return lookup("rke2"); }
Payload rke2RuntimeImage() { return lookup("rke2-runtime.tar.zst"); }
Payload rke2KillAllScript() { return lookup("rke2-killall.sh"); }

Status requireRKE2(bool supported) {
  if (supported) return {};
  return fail(fatalError("RKE2 not supported on ARM64"));
}

Status install(const Payload& p, const std::string& path, mode_t mode) {
  if (p.missing) return fail(fmt::format("embedded file {} is missing", quote(p.name)));
  if (p.standIn)
    log::warn("installing the development stand-in for {} to {}: not the real distribution", p.name, path);
  return fs().writeFile(path, p.data, mode);
}

}  // namespace sw::payloads
