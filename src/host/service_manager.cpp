/*
 * Picks the init system by looking for systemctl on the search path at each call, so callers need
 * only the ServiceManager interface.
 */
#include "host/service_manager.h"

#include "base/command.h"
#include "host/runit_service.h"
#include "host/systemd_service.h"

namespace sw {

std::shared_ptr<ServiceManager> NewServiceManager(const std::string& name, const std::string& command,
                                                  const std::string& dataDir) {
  if (!lookPath("systemctl").empty()) return std::make_shared<SystemDService>(name, command, dataDir);
  return std::make_shared<RunItService>(name, command, dataDir);
}

}  // namespace sw
