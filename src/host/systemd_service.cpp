#include "host/systemd_service.h"

#include "base/command.h"
#include "base/embedded.h"
#include "base/filesystem.h"
#include "base/host_path.h"
#include "base/log.h"
#include "base/text_template.h"

namespace sw {
namespace {

bool unitFileExists() { return fs().exists(kRKE2UnitPath); }

// The unit for this service. systemd reads the values unquoted in ExecStart lines, where a line
// break would start a new directive and `%` or `$` would be expanded, so they must be plain paths.
Result<std::string> renderUnit(const std::string& command, const std::string& dataDir) {
  for (const auto& [name, value] : {std::pair{"Command", &command}, std::pair{"DataDir", &dataDir}}) {
    if (auto st = validateHostPath(name, *value); !st) return fail(st.error());
  }
  auto text = embedded::get(kRKE2UnitTemplate);
  if (!text) return fail(text.error());
  return renderTemplate("systemd", (*text)->data, {{"Command", command}, {"DataDir", dataDir}});
}

}  // namespace

sw::Status SystemDService::systemctl(const std::string& verb) {
  return runner().run(sw::Command{"systemctl", {verb, Name}}).status;
}

// Both units are Type=notify with TimeoutStartSec=0: a start that waited for the service's readiness
// could wait forever. The start is queued instead, and the installers' readiness wait, which has a
// limit, sees it through.
sw::Status SystemDService::Start() {
  return runner().run(sw::Command{"systemctl", {"--no-block", "start", Name}}).status;
}
sw::Status SystemDService::Stop() { return systemctl("stop"); }
// A queued restart would let the readiness wait meet the old server before it stops: the stop is
// awaited (it has the unit's stop limit), the start is not.
sw::Status SystemDService::Restart() {
  if (auto st = Stop(); !st) return st;
  return Start();
}
sw::Status SystemDService::Enable() { return systemctl("enable"); }

// The service's own unit decides: the migration disables k3s before RKE2's unit exists, and a K3s left
// enabled would start beside RKE2 at the next boot.
sw::Status SystemDService::Disable() {
  if (!fs().exists(joinPath(kSystemdUnitDir, Name + ".service"))) return {};
  return systemctl("disable");
}

sw::Status SystemDService::ResetFailed() {
  if (!unitFileExists()) return {};
  return systemctl("reset-failed");
}

ServiceStatus SystemDService::Status() {
  sw::Command cmd{"systemctl", {"status", Name}};
  cmd.combineOutput = true;
  CommandOutput out = runner().run(cmd);
  return {std::move(out.out), std::move(out.status)};
}

sw::Status SystemDService::DaemonReload() {
  return runner().run(sw::Command{"systemctl", {"daemon-reload"}}).status;
}

sw::Status SystemDService::WriteServiceFile() {
  if (Name == "k3s") {
    log::debug("write service file not supported for k3s");
    return {};
  }
  const std::string path = kRKE2UnitPath;
  if (auto st = fs().mkdirAll(dirName(path), 0755); !st) return st;
  auto unit = renderUnit(Command, DataDir);
  if (!unit) return fail(wrap("failed to execuate template", unit.error()));
  if (auto st = fs().writeFile(path, *unit, 0744); !st) return st;
  log::info("configured {}", path);
  return DaemonReload();
}

sw::Status SystemDService::RemoveServiceFile() {
  if (Name == "k3s") {
    log::debug("write service file not supported for k3s");
    return {};
  }
  if (auto st = fs().removeAll(kRKE2UnitPath); !st) return st;
  return DaemonReload();
}

}  // namespace sw
