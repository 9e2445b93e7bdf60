// The background poller of a wait: reads once a second on its own thread until an answer or the limit.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"

namespace sw {

struct PollResult {
  enum Outcome { Continue, Ready, Failed };
  Outcome outcome = Continue;
  std::string text;  // readiness text, or the failure's text
};

struct WaitOutcome {
  enum Kind { Ready, Failed, TimedOut };
  Kind kind = TimedOut;
  std::string text;
};

// Starts one thread that repeats: pause 1 second (through the clock seam), call `poll`. The caller
// takes the first of: `poll` answering Ready or Failed, or `limit` passing. The thread is stopped and
// joined before this returns, whichever way.
WaitOutcome pollUntil(const std::function<PollResult()>& poll, Duration limit);
// The same, with each poll told the time left until the limit, so that it can bound its own read:
// the caller cannot return while a read of the poller is still in flight.
WaitOutcome pollUntil(const std::function<PollResult(Duration left)>& poll, Duration limit);

}  // namespace sw
