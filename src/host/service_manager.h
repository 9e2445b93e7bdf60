// The host's init system behind one interface: systemd where systemctl exists, runit elsewhere.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace sw {

// What a status command printed, and its failure: a stopped service's `systemctl status` exits non-zero
// and its output says why, so a failure keeps the output.
struct ServiceStatus {
  std::string output;
  sw::Status error;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual sw::Status Disable() = 0;
  virtual sw::Status Enable() = 0;
  virtual sw::Status RemoveServiceFile() = 0;
  virtual sw::Status Restart() = 0;
  virtual sw::Status Start() = 0;
  // Human-readable status output, with the status command's failure beside it.
  virtual ServiceStatus Status() = 0;
  virtual sw::Status Stop() = 0;
  virtual sw::Status WriteServiceFile() = 0;
};

// A SystemDService when `systemctl` is on the executable search path, else a RunItService; both carry
// the service name, the distribution's executable and its data directory.
std::shared_ptr<ServiceManager> NewServiceManager(const std::string& name, const std::string& command,
                                                  const std::string& dataDir);

}  // namespace sw
