// Readiness rules of the waits and the poller's timing, driven by a test clock.
#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "kube/poller.h"
#include "kube/rate_limiter.h"
#include "kube/waits.h"

namespace sw {
namespace {

using nlohmann::json;

class WithTestClock : public ::testing::Test {
 protected:
  void SetUp() override { previous = setClock(&fake); }
  void TearDown() override { setClock(previous); }
  FakeClock fake;
  Clock* previous = nullptr;
};

json deployment(int generation, int observed, json replicas, int ready, const char* available) {
  json d = {{"metadata", {{"generation", generation}}},
            {"status", {{"observedGeneration", observed}, {"readyReplicas", ready}}}};
  if (!replicas.is_null()) d["spec"]["replicas"] = replicas;
  if (available != nullptr) d["status"]["conditions"] = {{{"type", "Available"}, {"status", available}}};
  return d;
}

TEST(WaitRules, Deployment) {
  struct Case {
    const char* what;
    json d;
    std::optional<std::string> text;
  } cases[] = {
      {"ready", deployment(2, 2, 3, 3, "True"), "deployment web is ready. 3/3 replicas available"},
      {"old generation observed", deployment(3, 2, 3, 3, "True"), std::nullopt},
      {"not available", deployment(1, 1, 3, 3, "False"), std::nullopt},
      {"no conditions", deployment(1, 1, 3, 3, nullptr), std::nullopt},
      {"short of replicas", deployment(1, 1, 3, 2, "True"), std::nullopt},
      {"scaled to zero", deployment(1, 1, 0, 0, "True"), "deployment web is ready. 0/0 replicas available"},
      {"replicas left to the default of one", deployment(1, 1, nullptr, 1, "True"),
       "deployment web is ready. 1/1 replicas available"},
  };
  for (const auto& c : cases) EXPECT_EQ(deploymentReadyText(c.d, "web"), c.text) << c.what;
}

TEST(WaitRules, DaemonSetAndJob) {
  json ds = {{"metadata", {{"generation", 4}}},
             {"status",
              {{"observedGeneration", 4},
               {"currentNumberScheduled", 2},
               {"desiredNumberScheduled", 2},
               {"numberReady", 0}}}};
  EXPECT_EQ(daemonSetReadyText(ds, "agent"), "daemonset is ready: agent, current: 2, desired: 2")
      << "scheduled pods that are not ready yet count";
  ds["status"]["observedGeneration"] = 3;
  EXPECT_EQ(daemonSetReadyText(ds, "agent"), std::nullopt);
  ds["status"]["observedGeneration"] = 4;
  ds["status"]["currentNumberScheduled"] = 1;
  EXPECT_EQ(daemonSetReadyText(ds, "agent"), std::nullopt);

  struct Case {
    json conditions;
    bool complete;
  } jobs[] = {
      {json::array({{{"type", "Complete"}, {"status", "True"}}}), true},
      {json::array({{{"type", "Complete"}, {"status", "False"}}}), true},
      {json::array({{{"type", "Failed"}, {"status", "True"}}}), false},
      {json::array(), false},
  };
  for (const auto& c : jobs) {
    json job = {{"status", {{"conditions", c.conditions}}}};
    EXPECT_EQ(jobReadyText(job, "init").has_value(), c.complete) << c.conditions.dump();
  }
  EXPECT_EQ(jobReadyText(json::object(), "init"), std::nullopt);
}

TEST_F(WithTestClock, ThePollerReadsOnceASecondFirstAfterOneSecond) {
  std::vector<int64_t> readAt;
  auto start = fake.now();
  WaitOutcome out = pollUntil(
      [&]() -> PollResult {
        readAt.push_back(std::chrono::duration_cast<Duration>(fake.now() - start).count());
        if (readAt.size() == 3) return {PollResult::Ready, "ready now"};
        return {};
      },
      Duration(600000));
  EXPECT_EQ(out.kind, WaitOutcome::Ready);
  EXPECT_EQ(out.text, "ready now");
  EXPECT_EQ(readAt, (std::vector<int64_t>{1000, 2000, 3000}));
}

TEST_F(WithTestClock, TheLimitEndsTheWaitAndNoReadHappensAtOrAfterIt) {
  std::atomic<int> reads{0};
  WaitOutcome out = pollUntil(
      [&]() -> PollResult {
        ++reads;
        return {};
      },
      Duration(900000));
  EXPECT_EQ(out.kind, WaitOutcome::TimedOut);
  EXPECT_EQ(reads.load(), 899);
  EXPECT_GE(fake.slept(), Duration(900000));
}

TEST_F(WithTestClock, AFailureAnswerEndsTheWaitAtOnce) {
  WaitOutcome out = pollUntil([]() -> PollResult { return {PollResult::Failed, "gone"}; }, Duration(600000));
  EXPECT_EQ(out.kind, WaitOutcome::Failed);
  EXPECT_EQ(out.text, "gone");
  EXPECT_EQ(fake.slept(), Duration(1000));
}

TEST(Poller, TheThreadEndsWhenTheWaitReturnsEvenMidPause) {
  // Real time: a limit shorter than the first pause; the wait must return without a read.
  std::atomic<int> reads{0};
  WaitOutcome out = pollUntil(
      [&]() -> PollResult {
        ++reads;
        return {};
      },
      Duration(200));
  EXPECT_EQ(out.kind, WaitOutcome::TimedOut);
  EXPECT_EQ(reads.load(), 0);
}

TEST_F(WithTestClock, TheRateLimitAllowsABurstThenSpacesRequests) {
  RateLimiter limiter(100, 200);
  for (int i = 0; i < 200; ++i) limiter.wait();
  EXPECT_EQ(fake.slept(), Duration(0));
  limiter.wait();
  EXPECT_EQ(fake.slept(), Duration(10));
  for (int i = 0; i < 99; ++i) limiter.wait();
  EXPECT_EQ(fake.slept(), Duration(1000));
  // Idle time refills the bucket, never beyond the burst.
  fake.sleep(Duration(60000));
  Duration before = fake.slept();
  for (int i = 0; i < 200; ++i) limiter.wait();
  EXPECT_EQ(fake.slept(), before);
  limiter.wait();
  EXPECT_EQ(fake.slept(), before + Duration(10));
}

}  // namespace
}  // namespace sw
