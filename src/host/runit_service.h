// The runit service manager for the appliance: sv verbs and a service directory with its scripts.
#pragma once

#include <string>

#include "host/service_manager.h"

namespace sw {

inline constexpr const char* kRunitServiceRoot = "/etc/runit/sv";
// The appliance's own command that the control entry `t` points to.
inline constexpr const char* kRunitServiceDown = "/usr/bin/runit-service-down";

class RunItService : public ServiceManager {
 public:
  RunItService(std::string name, std::string command, std::string dataDir)
      : Name(std::move(name)), Command(std::move(command)), DataDir(std::move(dataDir)) {}

  sw::Status Disable() override;
  sw::Status Enable() override;
  sw::Status RemoveServiceFile() override;
  sw::Status Restart() override;
  sw::Status Start() override;
  ServiceStatus Status() override;
  sw::Status Stop() override;
  sw::Status WriteServiceFile() override;

  // kRunitServiceRoot + "/" + Name
  std::string serviceDir() const;

  const std::string Name;
  const std::string Command;
  const std::string DataDir;

 private:
  sw::Status sv(const std::string& verb);
  sw::Status writeServiceDir();
};

// The embedded names of the four runit scripts (assets/scripts/runit-*); only the run script uses
// template fields (Command, DataDir).
inline constexpr const char* kRunitRunScript = "runit-run";
inline constexpr const char* kRunitCheckScript = "runit-check";
inline constexpr const char* kRunitFinishScript = "runit-finish";
inline constexpr const char* kRunitLogScript = "runit-log-run";

}  // namespace sw
