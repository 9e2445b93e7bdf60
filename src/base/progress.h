// Progress of long waits: a loop says what it waits for, since when, its limit and what holds it up; the
// command line decides how (or whether) that is shown. Nothing here writes anywhere by itself.
#pragma once

#include <mutex>
#include <string>

#include "base/clock.h"

namespace sw::progress {

struct State {
  std::string what;     // "deployment kafka", "k3s to be ready"
  Duration elapsed{0};  // since the wait began
  Duration limit{0};
  std::string reasons;  // what holds it up, printable; empty when nothing is known
};

// Where progress goes. Called from whichever thread runs the loop (a wait's poller among them).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void update(const State& state) = 0;
  // The wait is over, whichever way.
  virtual void finish() = 0;
};

// The process-wide sink; nullptr (the default) drops progress. Returns the previous one.
Sink* setSink(Sink* sink);

// One wait, from construction to destruction. Thread-safe: the loop may tick from its own thread.
class Wait {
 public:
  Wait(std::string what, Duration limit);
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Reports the time so far; `reasons`, when given, replaces what was known.
  void tick();
  void tick(std::string reasons);
  // The last reasons reported (for a time-out's error text).
  std::string reasons() const;

 private:
  std::string what_;
  Duration limit_;
  TimePoint start_;
  mutable std::mutex mu_;
  std::string reasons_;
};

}  // namespace sw::progress
