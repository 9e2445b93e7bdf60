/*
 * Prepares a host through the Sensor's installer, using an image archive named by flag or found at
 * the default location. The order matters: the archive is chosen first because the preflight
 * checks and the installer both get it, and BootstrapSystem runs only after the checks pass or are
 * skipped.
 */
#include <cstdio>

#include "base/filesystem.h"
#include "base/log.h"
#include "cli/default_archive.h"
#include "cli/handlers.h"
#include "cli/hints.h"
#include "cli/preflight_report.h"
#include "install/kube_installer.h"

namespace sw::cli {

std::string chooseArchive(const std::string& flagValue) {
  // A given flag wins even if its file does not exist. An empty result means that no archive was
  // named or found, which the callers pass on as it is.
  if (flagValue.empty() && fs().exists(kDefaultArchive)) {
    log::info("-a/--archive not set, using image archive found at default location, {}", kDefaultArchive);
    return kDefaultArchive;
  }
  return flagValue;
}

int runSensorBootstrap(Sensor& s, const std::string& archiveFlag, bool skipPreflight) {
  std::string archive = chooseArchive(archiveFlag);
  if (!s.Installer) {
    std::printf("no installer for distro %s\n", quote(s.Kubernetes.Distro).c_str());
    return 1;
  }
  if (!skipPreflight) {
    if (auto st = preflightBeforeInstall(s, archive); !st) {
      std::printf("%s\n", st.error().message().c_str());
      return 1;
    }
  }
  if (auto st = s.Installer->BootstrapSystem(archive); !st) {
    // A step that ends the process does so at fatal level, as everywhere else.
    if (st.error().fatal()) return fatal(st.error());
    // Bootstrap reports its failures on standard output.
    std::printf("%s\n", log::redact(st.error().message()).c_str());
    std::fflush(stdout);
    logHint(st.error().message());
    return 1;
  }
  log::info("bootstrap complete");
  return 0;
}

}  // namespace sw::cli
