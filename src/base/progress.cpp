/*
 * Hands snapshots of a running wait to the process-wide sink, if one is set. Ticks and the
 * destructor each load the pointer afresh, so a sink set mid-wait gets what follows.
 */
#include "base/progress.h"

#include <atomic>

namespace sw::progress {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}

Sink* setSink(Sink* sink) { return g_sink.exchange(sink); }

Wait::Wait(std::string what, Duration limit) : what_(std::move(what)), limit_(limit), start_(clock().now()) {}

Wait::~Wait() {
  if (Sink* s = g_sink.load()) s->finish();
}

void Wait::tick() {
  Sink* s = g_sink.load();
  if (s == nullptr) return;
  State st{what_, std::chrono::duration_cast<Duration>(clock().now() - start_), limit_, reasons()};
  s->update(st);
}

void Wait::tick(std::string reasons) {
  {
    // The lock must end before tick(), whose reasons() takes this non-recursive mutex again.
    std::lock_guard<std::mutex> lock(mu_);
    reasons_ = std::move(reasons);
  }
  tick();
}

std::string Wait::reasons() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reasons_;
}

}  // namespace sw::progress
