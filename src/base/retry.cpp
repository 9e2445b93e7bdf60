/*
 * Runs an attempt until it succeeds, fails fatally or uses up its tries. The reporting variant
 * wraps the caller's notify so that each non-fatal failure also ticks a progress wait.
 */
#include "base/retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/progress.h"
#include "base/utf8.h"

namespace sw {

Status retry(int attempts, Duration pause, const std::function<Status()>& attempt,
             const std::function<void(int, const Error&)>& notify) {
  std::string combined = "All attempts fail:";
  for (int i = 0; i < attempts; ++i) {
    Status st = attempt();
    if (st) return {};
    // A fatal failure ends the loop: retrying cannot change it.
    if (st.error().fatal()) return st;
    // A fatal error has already returned alone, without notify or the earlier failures' text.
    if (notify) notify(i, st.error());
    combined += fmt::format("\n#{}: {}", i + 1, st.error().message());
    if (i + 1 < attempts) clock().sleep(pause);
  }
  return fail(Error(combined));
}

Status retryReporting(const std::string& what, int attempts, Duration pause,
                      const std::function<Status()>& attempt,
                      const std::function<void(int, const Error&)>& notify) {
  // 5 attempts 2s apart give a limit of 8s; max keeps 0 attempts from making it negative.
  progress::Wait wait(what, pause * std::max(attempts - 1, 0));
  return retry(attempts, pause, attempt, [&](int n, const Error& e) {
    if (notify) notify(n, e);
    wait.tick(printable(e.message()));
  });
}

}  // namespace sw
