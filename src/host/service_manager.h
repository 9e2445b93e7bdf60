// The host's init system behind one interface: systemd where systemctl exists, runit elsewhere.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace sw {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual sw::Status Disable() = 0;
  virtual sw::Status Enable() = 0;
  virtual sw::Status RemoveServiceFile() = 0;
  virtual sw::Status Restart() = 0;
  virtual sw::Status Start() = 0;
  // Human-readable status output. A failed status command gives its error; its output is then dropped.
  virtual Result<std::string> Status() = 0;
  virtual sw::Status Stop() = 0;
  virtual sw::Status WriteServiceFile() = 0;
};

// A SystemDService when `systemctl` is on the executable search path, else a RunItService; both carry
// the service name, the distribution's executable and its data directory.
std::shared_ptr<ServiceManager> NewServiceManager(const std::string& name, const std::string& command,
                                                  const std::string& dataDir);

}  // namespace sw
