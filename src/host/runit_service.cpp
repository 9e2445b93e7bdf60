/*
 * Controls a service through runit's sv command and lays out its directory under
 * kRunitServiceRoot. WriteServiceFile goes through writeServiceDir, which checks the two template
 * values, renders the embedded scripts into place and finally links the control entry. The steps
 * stop at the first failure and leave in place what was already written. RemoveServiceFile deletes
 * the whole directory, with its log and control parts.
 */
#include "host/runit_service.h"

#include "base/command.h"
#include "base/embedded.h"
#include "base/filesystem.h"
#include "base/host_path.h"
#include "base/log.h"
#include "base/text_template.h"

namespace sw {
namespace {

// Renders the embedded script `name` and writes it to `path`.
Status writeScript(const std::string& path, const char* name, const TemplateFields& fields) {
  auto text = embedded::get(name);
  if (!text) return fail(wrap("failed to execuate template", text.error()));
  auto script = renderTemplate(baseName(path), (*text)->data, fields);
  if (!script) return fail(wrap("failed to execuate template", script.error()));
  // The mode lets the owner execute the script, which runit needs to run it; others may only read
  // it.
  if (auto st = fs().writeFile(path, *script, 0744); !st) {
    return fail(wrap(fmt::format("failed to write {}", path), st.error()));
  }
  log::info("configured {}", path);
  return {};
}

// `named` is the path shown in the error and may differ from `path`: for the service directory the
// caller passes the root above it.
Status makeDir(const std::string& path, const std::string& named) {
  if (auto st = fs().mkdirAll(path, 0755); !st) {
    return fail(wrap(fmt::format("failed to create dir {}", named), st.error()));
  }
  return {};
}

}  // namespace

std::string RunItService::serviceDir() const { return joinPath(kRunitServiceRoot, Name); }

sw::Status RunItService::sv(const std::string& verb) {
  // Runs, for example, `sv restart NAME` and keeps only the command's status; its output is
  // dropped.
  return runner().run(sw::Command{"sv", {verb, Name}}).status;
}

sw::Status RunItService::Start() { return sv("start"); }
sw::Status RunItService::Stop() { return sv("stop"); }
sw::Status RunItService::Restart() { return sv("restart"); }
// Enable, Disable and Status run no command: the first two report success and Status returns empty
// output, so a caller learns nothing here about the service's state.
sw::Status RunItService::Enable() { return {}; }
sw::Status RunItService::Disable() { return {}; }
ServiceStatus RunItService::Status() { return {}; }

sw::Status RunItService::WriteServiceFile() {
  if (auto st = writeServiceDir(); !st) return fail(wrap("problem creating runit service", st.error()));
  return {};
}

sw::Status RunItService::RemoveServiceFile() { return fs().removeAll(serviceDir()); }

sw::Status RunItService::writeServiceDir() {
  // The run script puts both values inside double quotes: refuse what could leave them before
  // anything is written.
  for (const auto& [name, value] : {std::pair{"Command", &Command}, std::pair{"DataDir", &DataDir}}) {
    if (auto st = validateHostPath(name, *value); !st)
      return fail(wrap("failed to execuate template", st.error()));
  }
  const TemplateFields fields{{"Command", Command}, {"DataDir", DataDir}};
  const std::string dir = serviceDir();
  if (auto st = makeDir(dir, kRunitServiceRoot); !st) return st;
  // All scripts get the same fields, though their names must match the placeholders in the text,
  // such as {{.DataDir}}.
  if (auto st = writeScript(dir + "/run", kRunitRunScript, fields); !st) return st;
  if (auto st = writeScript(dir + "/check", kRunitCheckScript, fields); !st) return st;
  if (auto st = writeScript(dir + "/finish", kRunitFinishScript, fields); !st) return st;
  // runit treats a log subdirectory as a second service and pipes the main run script's standard
  // output into its run script.
  const std::string logDir = dir + "/log";
  if (auto st = makeDir(logDir, logDir); !st) return st;
  if (auto st = writeScript(logDir + "/run", kRunitLogScript, fields); !st) return st;
  // runit runs control/t when the service is to get a TERM signal, and withholds the signal if
  // that program exits with 0.
  const std::string controlDir = dir + "/control";
  if (auto st = makeDir(controlDir, controlDir); !st) return st;

  // Whatever is at the control entry (a link, a file, a directory) goes, without following a link.
  const std::string link = controlDir + "/t";
  // Creating a link fails if the name is taken, so an entry from an earlier write must go first.
  // lstat sees the link itself and thus also finds one whose target is missing.
  if (fs().lstat(link)) {
    if (auto st = fs().removeAll(link); !st) {
      return fail(wrap(fmt::format("failed to remove existing symlink {} -> {}", kRunitServiceDown, link),
                       st.error()));
    }
  }
  if (auto st = fs().symlink(kRunitServiceDown, link); !st) {
    return fail(wrapText(
        fmt::format("failed to create symlink {} -> {} : {}", kRunitServiceDown, link, st.error().message()),
        st.error()));
  }
  log::info("created symlink {} -> {}", kRunitServiceDown, link);
  return {};
}

}  // namespace sw
