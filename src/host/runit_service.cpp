#include "host/runit_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/text_template.h"

namespace sw {
namespace {

Status writeScript(const std::string& path, const char* text, const TemplateFields& fields) {
  auto script = renderTemplate(baseName(path), text, fields);
  if (!script) return fail(wrap("failed to execuate template", script.error()));
  if (auto st = fs().writeFile(path, *script, 0744); !st) {
    return fail(wrap(fmt::format("failed to write {}", path), st.error()));
  }
  log::info("configured {}", path);
  return {};
}

Status makeDir(const std::string& path, const std::string& named) {
  if (auto st = fs().mkdirAll(path, 0755); !st) {
    return fail(wrap(fmt::format("failed to create dir {}", named), st.error()));
  }
  return {};
}

}  // namespace

std::string RunItService::serviceDir() const { return joinPath(kRunitServiceRoot, Name); }

sw::Status RunItService::sv(const std::string& verb) {
  return runner().run(sw::Command{"sv", {verb, Name}}).status;
}

sw::Status RunItService::Start() { return sv("start"); }
sw::Status RunItService::Stop() { return sv("stop"); }
sw::Status RunItService::Restart() { return sv("restart"); }
sw::Status RunItService::Enable() { return {}; }
sw::Status RunItService::Disable() { return {}; }
Result<std::string> RunItService::Status() { return std::string(); }

sw::Status RunItService::WriteServiceFile() {
  if (auto st = writeServiceDir(); !st) return fail(wrap("problem creating runit service", st.error()));
  return {};
}

sw::Status RunItService::RemoveServiceFile() { return fs().removeAll(serviceDir()); }

sw::Status RunItService::writeServiceDir() {
  const TemplateFields fields{{"Command", Command}, {"DataDir", DataDir}};
  const std::string dir = serviceDir();
  if (auto st = makeDir(dir, kRunitServiceRoot); !st) return st;
  if (auto st = writeScript(dir + "/run", kRunitRunTemplate, fields); !st) return st;
  if (auto st = writeScript(dir + "/check", kRunitCheckScript, fields); !st) return st;
  if (auto st = writeScript(dir + "/finish", kRunitFinishScript, fields); !st) return st;
  const std::string logDir = dir + "/log";
  if (auto st = makeDir(logDir, logDir); !st) return st;
  if (auto st = writeScript(logDir + "/run", kRunitLogScript, fields); !st) return st;
  const std::string controlDir = dir + "/control";
  if (auto st = makeDir(controlDir, controlDir); !st) return st;

  // The control link lives on the host itself, whatever file-system handle is in use.
  const std::string link = controlDir + "/t";
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && ::remove(link.c_str()) != 0) {
    return fail(wrap(fmt::format("failed to remove existing symlink {} -> {}", kRunitServiceDown, link),
                     pathError("remove", link, errno)));
  }
  if (::symlink(kRunitServiceDown, link.c_str()) != 0) {
    Error cause = pathError("symlink " + std::string(kRunitServiceDown), link, errno);
    return fail(wrapText(
        fmt::format("failed to create symlink {} -> {} : {}", kRunitServiceDown, link, cause.message()),
        cause));
  }
  log::info("created symlink {} -> {}", kRunitServiceDown, link);
  return {};
}

}  // namespace sw
