// The clock seam: waits and retries ask it for the time and for pauses, so tests can run them instantly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace sw {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep(Duration d) = 0;
};

// The process-wide clock: the real one unless a test swapped it.
Clock& clock();
// Replaces the process-wide clock; nullptr restores the real one. Returns the previous one.
Clock* setClock(Clock* c);

// A clock whose pauses only advance its own time; thread-safe, for tests.
class FakeClock : public Clock {
 public:
  TimePoint now() override;
  void sleep(Duration d) override;
  Duration slept() const;

 private:
  std::atomic<int64_t> offsetMs_{0};
  TimePoint start_ = std::chrono::steady_clock::now();
};

// A clock that runs `factor` times as fast as the real one, its pauses that much shorter: lets a
// development build's end-to-end tests watch a budget of minutes run out in seconds.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double factor) : factor_(factor) {}
  TimePoint now() override;
  void sleep(Duration d) override;

 private:
  double factor_;
  TimePoint start_ = std::chrono::steady_clock::now();
};

// Go's duration text: "2m0s", "1.5s", "300ms".
std::string formatDuration(Duration d);

}  // namespace sw
