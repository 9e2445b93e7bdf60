#include "kube/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace sw {

RateLimiter::RateLimiter(double qps, int burst) : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_) {}

void RateLimiter::wait() {
  if (qps_ <= 0) return;
  Duration pause{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    TimePoint now = clock().now();
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = std::max(last_, now);
    // Take the token now, even if that leaves a debt: later callers queue behind it.
    tokens_ -= 1;
    if (tokens_ < 0) pause = Duration(static_cast<int64_t>(std::ceil(-tokens_ / qps_ * 1000.0)));
  }
  if (pause.count() > 0) clock().sleep(pause);
}

}  // namespace sw
