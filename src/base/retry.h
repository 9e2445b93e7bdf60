// The shared retry routine: N attempts with a fixed pause, one combined error when all fail.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace sw {

// Runs `attempt` up to `attempts` times, pausing `pause` between attempts (none after the last), and
// stops at the first success. After each failure `notify` gets the attempt's index from 0 and the error.
// When all fail the error reads "All attempts fail:" then one line "#N: text" per attempt, N from 1.
Status retry(int attempts, Duration pause, const std::function<Status()>& attempt,
             const std::function<void(int, const Error&)>& notify = nullptr);

// The same, reported as a wait for `what` whose limit is all the attempts' pauses; the last failure's
// text is what holds it up.
Status retryReporting(const std::string& what, int attempts, Duration pause,
                      const std::function<Status()>& attempt,
                      const std::function<void(int, const Error&)>& notify = nullptr);

}  // namespace sw
