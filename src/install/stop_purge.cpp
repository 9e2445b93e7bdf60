#include "install/stop_purge.h"

#include "base/command.h"
#include "base/log.h"

namespace sw {

Status stopDistribution(ServiceManager& service, const StopTexts& t) {
  log::debug("stopping {}", t.name);
  if (auto st = service.Stop(); !st) return fail(fmt::format("error stopping {} service", t.name));
  CommandOutput out =
      runner().run(Command{.program = "/bin/bash", .args = {"--", t.killAllScript}, .combineOutput = true});
  if (!out.status) {
    return fail(
        wrapText(fmt::format("error stopping {}: {}: {}", t.name, out.status.error().message(), out.out),
                 out.status.error()));
  }
  return {};
}

}  // namespace sw
