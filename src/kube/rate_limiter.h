// Client-side request rate limit: a token bucket that starts full, refilled continuously.
#pragma once

#include <mutex>

#include "base/clock.h"

namespace sw {

class RateLimiter {
 public:
  // `qps` tokens per second on average, at most `burst` at once; qps <= 0 means unlimited.
  RateLimiter(double qps, int burst);
  // Blocks (through the clock seam) until a token is free, then takes it. Safe from several threads.
  void wait();

 private:
  double qps_;
  double burst_;
  double tokens_;
  TimePoint last_;
  bool started_ = false;
  std::mutex mu_;
};

}  // namespace sw
