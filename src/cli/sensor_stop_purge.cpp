/*
 * Stops or purges the Sensor through its installer, reporting each failure through fatal. Purge
 * looks at the operating system first and refuses an unsupported one before it touches the
 * installer; both commands give the same error when the distro has no installer.
 */
#include "base/log.h"
#include "cli/handlers.h"
#include "host/os_facts.h"
#include "install/kube_installer.h"

namespace sw::cli {
namespace {

Error noInstaller(const Sensor& s) { return Error(fmt::format("no installer for distro {}", quote(s.Kubernetes.Distro))); }

}  // namespace

int runSensorStop(Sensor& s) {
  if (!s.Installer) return fatal(noInstaller(s));
  if (auto st = s.Installer->Stop(); !st) return fatal(st.error());
  log::info("stopped sensor");
  return 0;
}

int runSensorPurge(Sensor& s) {
  auto os = DetectOS();
  if (!os) return fatal(os.error());
  if (os->id == "dorvan") return fatal(fmt::format("purge not supported on distro: {}", os->id));
  if (!s.Installer) return fatal(noInstaller(s));
  if (auto st = s.Installer->Purge(); !st) return fatal(st.error());
  log::info("purged sensor");
  return 0;
}

}  // namespace sw::cli
