// The systemd service manager: systemctl verbs, and the rke2-server unit file.
#pragma once

#include <string>

#include "host/service_manager.h"

namespace sw {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";
// The only unit this tool writes; K3s's unit comes from its own installation script.
inline constexpr const char* kRKE2UnitPath = "/etc/systemd/system/rke2-server.service";

class SystemDService : public ServiceManager {
 public:
  SystemDService(std::string name, std::string command, std::string dataDir)
      : Name(std::move(name)), Command(std::move(command)), DataDir(std::move(dataDir)) {}

  sw::Status Disable() override;
  sw::Status Enable() override;
  sw::Status RemoveServiceFile() override;
  sw::Status Restart() override;
  sw::Status Start() override;
  ServiceStatus Status() override;
  sw::Status Stop() override;
  sw::Status WriteServiceFile() override;

  sw::Status DaemonReload();
  sw::Status ResetFailed();

  const std::string Name;
  const std::string Command;
  const std::string DataDir;

 private:
  sw::Status systemctl(const std::string& verb);
};

// The embedded name of the rke2-server unit (assets/scripts), a `{{.Field}}` template over Command and
// DataDir.
inline constexpr const char* kRKE2UnitTemplate = "rke2-server.service";

}  // namespace sw
