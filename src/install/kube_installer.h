// The contract every Kubernetes distribution installer (K3s, RKE2) fulfils for the commands.
#pragma once

#include <string>

#include "base/error.h"

namespace sw {

class KubeInstaller {
 public:
  virtual ~KubeInstaller() = default;
  // Installs, configures and starts the distribution and makes the Sensor's images available.
  // `archive` is the Sensor's offline image archive, or empty when there is none.
  virtual Status BootstrapSystem(const std::string& archive) = 0;
  // Kept for the contract; no installer gives it a behaviour of its own.
  virtual Status InstallAndOrStart(const std::string& archive) = 0;
  // Stops the distribution and removes it, its data and the Sensor's host-path volumes.
  virtual Status Purge() = 0;
  // Stops the distribution's service and kills what it left running.
  virtual Status Stop() = 0;
};

}  // namespace sw
