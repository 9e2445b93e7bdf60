#include "host/systemd_service.h"

#include <sys/stat.h>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/text_template.h"

namespace sw {
namespace {

// Asked of the host itself, not of the file-system handle: systemd reads the real file.
bool unitFileExists() {
  struct stat st {};
  return ::stat(kRKE2UnitPath, &st) == 0;
}

}  // namespace

sw::Status SystemDService::systemctl(const std::string& verb) {
  return runner().run(sw::Command{"systemctl", {verb, Name}}).status;
}

sw::Status SystemDService::Start() { return systemctl("start"); }
sw::Status SystemDService::Stop() { return systemctl("stop"); }
sw::Status SystemDService::Restart() { return systemctl("restart"); }
sw::Status SystemDService::Enable() { return systemctl("enable"); }

sw::Status SystemDService::Disable() {
  if (!unitFileExists()) return {};
  return systemctl("disable");
}

sw::Status SystemDService::ResetFailed() {
  if (!unitFileExists()) return {};
  return systemctl("reset-failed");
}

Result<std::string> SystemDService::Status() {
  sw::Command cmd{"systemctl", {"status", Name}};
  cmd.combineOutput = true;
  CommandOutput out = runner().run(cmd);
  if (!out.status) return fail(out.status.error());
  return out.out;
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
  auto unit = renderTemplate("systemd", kRKE2UnitTemplate, {{"Command", Command}, {"DataDir", DataDir}});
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
