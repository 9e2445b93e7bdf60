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

// A deployment whose status counts `ready` replicas, all of them updated and available (as the
// controller reports a finished rollout) unless the case changes that.
json deployment(int generation, int observed, json replicas, int ready, const char* available) {
  json d = {{"metadata", {{"generation", generation}}},
            {"status",
             {{"observedGeneration", observed},
              {"readyReplicas", ready},
              {"replicas", ready},
              {"updatedReplicas", ready},
              {"availableReplicas", ready}}}};
  if (!replicas.is_null()) d["spec"]["replicas"] = replicas;
  if (available != nullptr) d["status"]["conditions"] = {{{"type", "Available"}, {"status", available}}};
  return d;
}

json with(json j, const json::json_pointer& at, json value) {
  j[at] = std::move(value);
  return j;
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
      // A rolling update of one replica: the old pod stays ready, the new one is not yet.
      {"new pod not ready, old one still serving",
       with(with(deployment(2, 2, 1, 1, "True"), "/status/replicas"_json_pointer, 2),
            "/status/unavailableReplicas"_json_pointer, 1),
       std::nullopt},
      {"new replicas not all updated",
       with(deployment(2, 2, 3, 3, "True"), "/status/updatedReplicas"_json_pointer, 2), std::nullopt},
      {"updated but not available",
       with(deployment(2, 2, 3, 3, "True"), "/status/availableReplicas"_json_pointer, 2), std::nullopt},
      {"old replicas still terminating",
       with(deployment(2, 2, 3, 3, "True"), "/status/replicas"_json_pointer, 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deploymentReadyText(c.d, "web"), c.text) << c.what;
}

TEST(WaitRules, DaemonSetAndJob) {
  json ds = {{"metadata", {{"generation", 4}}},
             {"status",
              {{"observedGeneration", 4},
               {"currentNumberScheduled", 2},
               {"desiredNumberScheduled", 2},
               {"updatedNumberScheduled", 2},
               {"numberReady", 2},
               {"numberAvailable", 2}}}};
  struct DSCase {
    const char* what;
    json ds;
    bool ready;
  } daemonSets[] = {
      {"all updated and available", ds, true},
      {"old generation observed", with(ds, "/status/observedGeneration"_json_pointer, 3), false},
      {"a node without its pod", with(ds, "/status/currentNumberScheduled"_json_pointer, 1), false},
      // Scheduled pods count as current before they are ready: current says nothing about readiness.
      {"scheduled, not ready",
       with(with(ds, "/status/numberAvailable"_json_pointer, 0), "/status/numberReady"_json_pointer, 0),
       false},
      {"an old pod not yet replaced", with(ds, "/status/updatedNumberScheduled"_json_pointer, 1), false},
  };
  for (const auto& c : daemonSets) {
    auto text = daemonSetReadyText(c.ds, "agent");
    EXPECT_EQ(text.has_value(), c.ready) << c.what;
    if (c.ready) EXPECT_EQ(*text, "daemonset is ready: agent, current: 2, desired: 2");
  }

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

  struct FailCase {
    json conditions;
    std::optional<std::string> text;
  } failures[] = {
      {json::array({{{"type", "Failed"},
                     {"status", "True"},
                     {"reason", "BackoffLimitExceeded"},
                     {"message", "Job has reached the specified backoff limit"}}}),
       "job init failed: BackoffLimitExceeded: Job has reached the specified backoff limit"},
      {json::array({{{"type", "Failed"}, {"status", "True"}, {"reason", "DeadlineExceeded"}}}),
       "job init failed: DeadlineExceeded"},
      {json::array({{{"type", "Failed"}, {"status", "True"}}}), "job init failed: no reason given"},
      {json::array({{{"type", "Failed"}, {"status", "False"}, {"reason", "BackoffLimitExceeded"}}}),
       std::nullopt},
      {json::array({{{"type", "Complete"}, {"status", "True"}}}), std::nullopt},
  };
  for (const auto& c : failures) {
    json job = {{"status", {{"conditions", c.conditions}}}};
    EXPECT_EQ(jobFailedText(job, "init"), c.text) << c.conditions.dump();
  }
}

// Objects as a hostile or broken server might send them: every rule answers "not ready", none throws.
TEST(WaitRules, FieldsOfTheWrongTypeAreNotReadyAndNeverThrow) {
  json readyDeployment = deployment(1, 1, 1, 1, "True");
  json readyDaemonSet = {{"metadata", {{"generation", 1}}},
                         {"status",
                          {{"observedGeneration", 1},
                           {"currentNumberScheduled", 1},
                           {"desiredNumberScheduled", 1},
                           {"updatedNumberScheduled", 1},
                           {"numberAvailable", 1}}}};
  ASSERT_TRUE(deploymentReadyText(readyDeployment, "web"));
  ASSERT_TRUE(daemonSetReadyText(readyDaemonSet, "agent"));
  using Rule = std::optional<std::string> (*)(const json&, const std::string&);
  struct Case {
    json obj;
    std::vector<Rule> rules;
  };
  std::vector<Rule> all = {deploymentReadyText, daemonSetReadyText, jobReadyText, jobFailedText};
  Case cases[] = {
      {json(nullptr), all},
      {json::array({1, 2}), all},
      {json("text"), all},
      {{{"metadata", "x"}, {"status", 3}}, all},
      // No generation: the server always sets one, so nothing here was observed.
      {json::object(), all},
      {with(readyDeployment, "/status/conditions"_json_pointer, "Available"), {deploymentReadyText}},
      {with(readyDeployment, "/status/conditions"_json_pointer, json::array({1, "x", nullptr})),
       {deploymentReadyText}},
      {with(readyDeployment, "/status/conditions/0/type"_json_pointer, 7), {deploymentReadyText}},
      {with(readyDeployment, "/status/conditions/0/status"_json_pointer, true), {deploymentReadyText}},
      {with(readyDeployment, "/status/readyReplicas"_json_pointer, "1"), {deploymentReadyText}},
      {with(readyDeployment, "/status/updatedReplicas"_json_pointer, 1.5), {deploymentReadyText}},
      {with(readyDeployment, "/status/availableReplicas"_json_pointer, nullptr), {deploymentReadyText}},
      {with(readyDeployment, "/metadata/generation"_json_pointer, json::object()), {deploymentReadyText}},
      {with(readyDaemonSet, "/status/numberAvailable"_json_pointer, "1"), {daemonSetReadyText}},
      {with(readyDaemonSet, "/status"_json_pointer, json::array()), {daemonSetReadyText}},
      {with(readyDaemonSet, "/metadata"_json_pointer, nullptr), {daemonSetReadyText}},
  };
  for (const auto& c : cases) {
    for (Rule rule : c.rules) {
      EXPECT_NO_THROW(EXPECT_EQ(rule(c.obj, "x"), std::nullopt) << c.obj.dump()) << c.obj.dump();
    }
  }
  json typedJob = {
      {"status",
       {{"conditions", {{{"type", "Failed"}, {"status", "True"}, {"reason", 5}, {"message", {1}}}}}}}};
  EXPECT_NO_THROW(EXPECT_EQ(jobFailedText(typedJob, "init"), "job init failed: no reason given"));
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
