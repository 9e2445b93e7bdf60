// The contract every Kubernetes distribution installer (K3s, RKE2) fulfils for the commands.
#pragma once

#include <string>

#include "base/error.h"

namespace sw {

struct KubeInstallConfig;

class KubeInstaller {
 public:
  virtual ~KubeInstaller() = default;
  // Installs, configures and starts the distribution and makes the Sensor's images available.
  // `archive` is the Sensor's offline image archive, or empty when there is none.
  virtual Status BootstrapSystem(const std::string& archive) = 0;
  // Kept for the contract; no installer gives it a behaviour, so it reports an error.
  virtual Status InstallAndOrStart(const std::string& archive) = 0;
  // Stops the distribution and removes it, its data and the Sensor's host-path volumes.
  virtual Status Purge() = 0;
  // Stops the distribution's service and kills what it left running.
  virtual Status Stop() = 0;
  // What the installer works with: its own copy of the cluster settings, its service manager and the
  // registry credentials; nullptr when it was built without one.
  virtual const KubeInstallConfig* installConfig() const = 0;
};

}  // namespace sw
