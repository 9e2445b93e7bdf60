#include "kube/poller.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace sw {
namespace {

constexpr Duration kInterval{1000};
// The pause is taken in slices so that a poller asked to stop ends within one slice.
constexpr int kSlices = 10;
// How often the waiting caller looks at the clock when the poller has nothing to say.
constexpr std::chrono::milliseconds kCheckEvery{50};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool answered = false;
  PollResult answer;
};

}  // namespace

WaitOutcome pollUntil(const std::function<PollResult()>& poll, Duration limit) {
  return pollUntil(std::function<PollResult(Duration)>([&poll](Duration) { return poll(); }), limit);
}

WaitOutcome pollUntil(const std::function<PollResult(Duration left)>& poll, Duration limit) {
  auto shared = std::make_shared<Shared>();
  TimePoint deadline = clock().now() + limit;

  std::thread poller([shared, &poll, deadline] {
    auto stopped = [&] {
      std::lock_guard<std::mutex> lock(shared->mu);
      return shared->stop;
    };
    while (true) {
      for (int i = 0; i < kSlices; ++i) {
        if (stopped()) return;
        clock().sleep(kInterval / kSlices);
      }
      if (stopped()) return;
      if (clock().now() >= deadline) {
        // Past the limit the caller's answer is the time-out; a late read must not turn it into success.
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->cv.notify_all();
        return;
      }
      PollResult r = poll(std::chrono::duration_cast<Duration>(deadline - clock().now()));
      std::lock_guard<std::mutex> lock(shared->mu);
      if (r.outcome != PollResult::Continue && !shared->answered) {
        shared->answered = true;
        shared->answer = std::move(r);
      }
      // Wake the caller on every poll: under a test clock time moves only here.
      shared->cv.notify_all();
      if (shared->answered) return;
    }
  });

  WaitOutcome out;
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    while (!shared->answered) {
      TimePoint now = clock().now();
      if (now >= deadline) break;
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      shared->cv.wait_for(lock, std::min<std::chrono::milliseconds>(remaining, kCheckEvery));
    }
    if (shared->answered) {
      out.kind = shared->answer.outcome == PollResult::Ready ? WaitOutcome::Ready : WaitOutcome::Failed;
      out.text = shared->answer.text;
    }
    shared->stop = true;
  }
  poller.join();
  return out;
}

}  // namespace sw
