// The four waits against the loopback API server: readiness rules, time-outs and the poller's life.
#include <gtest/gtest.h>

#include <thread>

#include "base/progress.h"
#include "fixtures/kube_api_fixture.h"
#include "kube/server_side_apply.h"
#include "kube/waits.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

// The server is shared, so its configuration is reset on both ends of a test and each test works
// in a namespace of its own. Most of the work follows one path: configure how the controllers
// behave, apply, let them settle in real time, then install a ScopedFakeClock and call a wait.
// Limits as long as 600 seconds thus cost no real delay. The test of a deployment that turns ready
// late keeps the real clock.
class KubeWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.resetConfig());
    k = f.client();
    ASSERT_TRUE(k);
    ns = uniqueName("waits");
    ASSERT_TRUE(f.putObjects({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
  }
  void TearDown() override { EXPECT_TRUE(f.resetConfig()); }

  // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
  // runs on.
  void apply(const std::string& manifest) {
    LogCapture quiet(log::Level::Warning);
    Status st = ApplyManifest(*k, manifest);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The workloads built here and in daemonSet() carry the same label, app: x, in one namespace. A
  // selector therefore matches pods of its neighbours too, and a test below relies on that to
  // check that a time-out names the object's own pod.
  std::string deployment(const std::string& name, int replicas) {
    return fmt::format(
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {}\n  namespace: {}\nspec:\n  replicas: "
        "{}\n"
        "  selector:\n    matchLabels: {{app: x}}\n  template:\n    metadata:\n      labels: {{app: x}}\n"
        "    spec:\n      containers:\n      - {{name: c, image: busybox}}\n",
        name, ns, replicas);
  }
  std::string daemonSet(const std::string& name) {
    return fmt::format(
        "apiVersion: apps/v1\nkind: DaemonSet\nmetadata:\n  name: {}\n  namespace: {}\nspec:\n"
        "  selector:\n    matchLabels: {{app: x}}\n  template:\n    metadata:\n      labels: {{app: x}}\n"
        "    spec:\n      containers:\n      - {{name: c, image: busybox}}\n",
        name, ns);
  }
  // A Job's pod template must say Never or OnFailure; the pod default, Always, is refused by the
  // API.
  std::string job(const std::string& name) {
    return fmt::format(
        "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: {}\n  namespace: {}\nspec:\n  template:\n"
        "    spec:\n      restartPolicy: Never\n      containers:\n      - {{name: c, image: busybox}}\n",
        name, ns);
  }
  // The service has no selector and so no pods behind it, yet the wait is expected to report it
  // ready.
  std::string service(const std::string& name) {
    return fmt::format(
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: {}\n  namespace: {}\nspec:\n  ports:\n  - port: "
        "80\n",
        name, ns);
  }

  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::shared_ptr<KubeAPIClient> k;
  std::string ns;
};

TEST_F(KubeWaitTest, ReadyObjectsAreSeenOnTheFirstReadOneSecondIn) {
  apply(deployment("web", 2) + "---\n" + deployment("idle", 0) + "---\n" + daemonSet("agent") + "---\n" +
        job("init") + "---\n" + service("api"));
  // The controllers write their statuses a moment after the apply; under the test clock no moment passes.
  ASSERT_TRUE(f.settle());
  // The four waits share one signature, so a plain function pointer lets a single loop run them
  // all.
  struct Case {
    const char* what;
    Status (*wait)(KubeAPIClient&, const std::string&, const std::string&, int);
    std::string name;
    std::string readyText;
  };
  std::vector<Case> cases = {
      {"deployment", WaitForDeployment, "web", "deployment web is ready. 2/2 replicas available"},
      {"deployment scaled to zero", WaitForDeployment, "idle",
       "deployment idle is ready. 0/0 replicas available"},
      {"daemonset", WaitForDaemonSet, "agent", "daemonset is ready: agent, current: 1, desired: 1"},
      {"job", WaitForJob, "init", "init is complete"},
      {"service", WaitForService, "api", "api is ready"},
  };
  for (const auto& c : cases) {
    // A new clock for each case starts slept() at zero. The expected 1000 ms means that a wait
    // sleeps one second, reads, and returns at that read, whatever is left of the 600 seconds.
    ScopedFakeClock clock;
    LogCapture logs(log::Level::Debug);
    Status st = c.wait(*k, ns, c.name, 600);
    std::string text = logs.text();
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    EXPECT_EQ(clock.clock().slept(), Duration(1000)) << c.what;
    // The scaled-to-zero label serves failure messages; the log line names the plain kind.
    // Building a std::string makes this a comparison of text, not of pointers.
    std::string kind = c.what == std::string("deployment scaled to zero") ? "deployment" : c.what;
    EXPECT_NE(text.find("INFO  waiting for " + kind + ": " + c.name), std::string::npos) << text;
    // The newline in the search makes the ready text run to the end of its log line, so extra
    // words after it would fail the test.
    EXPECT_NE(text.find("DEBUG " + c.readyText + "\n"), std::string::npos) << c.what << "\n" << text;
  }
}

TEST_F(KubeWaitTest, EachWaitTimesOutWithItsOwnText) {
  // Workloads that never turn ready; a service that never appears.
  ASSERT_TRUE(f.config({{"ready_overrides",
                         {{"Deployment/" + ns + "/stuck", -1},
                          {"DaemonSet/" + ns + "/stuck", -1},
                          {"Job/" + ns + "/stuck", -1}}}}));
  apply(deployment("stuck", 1) + "---\n" + daemonSet("stuck") + "---\n" + job("stuck"));
  // Their controllers have written what they write for workloads that are not ready: pods scheduled,
  // not ready (a daemon set's then counts as current).
  ASSERT_TRUE(f.settle());
  // An empty reasons field demands that the message end right after the expected text; otherwise
  // the field must turn up somewhere in the remainder.
  struct Case {
    Status (*wait)(KubeAPIClient&, const std::string&, const std::string&, int);
    std::string name;
    int limit;
    std::string expected;
    // What holds the object up, after the text and ": " (a pod's name is random; its reason is not).
    std::string reasons;
  };
  // The wording differs by kind and is kept as it is: "after 7 seconds" for deployments and daemon
  // sets, "after 4s" for jobs and services. An absent daemon set, job or service is polled up to
  // the limit, and the job's message then gives no reason.
  std::vector<Case> cases = {
      {WaitForDeployment, "stuck", 7, "deployment stuck is not ready after 7 seconds", ": ContainerCreating"},
      {WaitForDaemonSet, "stuck", 5, "daemonset stuck is not ready after 5 seconds", ": ContainerCreating"},
      {WaitForDaemonSet, "absent", 3, "daemonset absent is not ready after 3 seconds",
       "daemonsets.apps \"absent\" not found"},
      {WaitForJob, "stuck", 4, "job stuck is not ready after 4s", ": ContainerCreating"},
      {WaitForJob, "absent", 3, "job absent is not ready after 3s", ""},
      {WaitForService, "absent", 6, "service absent is not ready after 6s", "services \"absent\" not found"},
  };
  for (const auto& c : cases) {
    ScopedFakeClock clock;
    LogCapture quiet(log::Level::Info);
    Status st = c.wait(*k, ns, c.name, c.limit);
    ASSERT_FALSE(st) << c.expected;
    std::string text = st.error().message();
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
    // substr() throws when its start lies past the end, so the start is capped at the length of a
    // message that came out too short.
    std::string rest = text.substr(std::min(text.size(), c.expected.size()));
    if (c.reasons.empty()) {
      EXPECT_EQ(rest, "") << text;
    } else {
      // rfind with position 0 asks whether the text starts with ": ". A full message reads like
      // "deployment stuck is not ready after 7 seconds: stuck-...: ContainerCreating".
      EXPECT_EQ(rest.rfind(": ", 0), 0u) << text;
      EXPECT_NE(rest.find(c.reasons), std::string::npos) << text;
    }
    // A lower bound, since the last sleep may carry the clock past the limit.
    EXPECT_GE(clock.clock().slept(), Duration(c.limit * 1000)) << c.expected;
  }
}

TEST_F(KubeWaitTest, AnImageContainerdDoesNotHoldIsNamedInTheTimeOutAndTheProgress) {
  const std::string image = "registry.example/sablewire-kafka:b0d8248f-arm64";
  ASSERT_TRUE(
      f.config({{"ready_overrides", {{"Deployment/" + ns + "/kafka", -1}}}, {"absent_images", {image}}}));
  // With imagePullPolicy Never the kubelet does not try to pull, so an image it lacks leaves the
  // container in ErrImageNeverPull. The image must be the same string that absent_images lists
  // above.
  apply(fmt::format(
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: kafka\n  namespace: {}\nspec:\n"
      "  selector:\n    matchLabels: {{app: kafka}}\n  template:\n    metadata:\n      labels: {{app: "
      "kafka}}\n"
      "    spec:\n      containers:\n      - {{name: kafka, image: '{}', imagePullPolicy: Never}}\n",
      ns, image));
  ASSERT_TRUE(f.settle());

  // What the display would get: every poll reports, and the reasons come with it.
  struct Recorder : progress::Sink {
    // Stores copies, as the reference passed to update() need not outlive the call; the first and
    // last reports are examined after the wait.
    std::vector<progress::State> seen;
    int finished = 0;
    void update(const progress::State& st) override { seen.push_back(st); }
    void finish() override { ++finished; }
  } recorder;
  // Drops the requests made by the apply and by settling, so the event lists counted below belong
  // to the wait.
  ASSERT_TRUE(f.clearRequests());
  // setSink() hands back the sink it replaces. The recorder is a local object, so it must be taken
  // out again before this function can return.
  progress::Sink* before = progress::setSink(&recorder);
  ScopedFakeClock clock;
  LogCapture quiet(log::Level::Info);
  Status st = WaitForDeployment(*k, ns, "kafka", 12);
  // Comes ahead of the first assertion on the result: a failing ASSERT returns at once and would
  // leave the global sink pointing at a dead recorder.
  progress::setSink(before);

  ASSERT_FALSE(st);
  std::string why =
      "ErrImageNeverPull: Container image \"" + image + "\" is not present with pull policy of Never";
  const std::string text = st.error().message();
  EXPECT_EQ(text.rfind("deployment kafka is not ready after 12 seconds: kafka-", 0), 0u) << text;
  EXPECT_NE(text.find(why), std::string::npos) << text;
  EXPECT_EQ(text.find(why), text.rfind(why)) << "the kubelet's event says the same once: " << text;
  ASSERT_FALSE(recorder.seen.empty());
  EXPECT_EQ(recorder.seen.back().what, "deployment kafka");
  EXPECT_EQ(recorder.seen.back().limit, Duration(12000));
  // With a limit of 12 seconds, the last report has to come from the final two seconds, so
  // progress goes on until near the end.
  EXPECT_GE(recorder.seen.back().elapsed, Duration(10000));
  // The first report carries the reason already; a display need not wait for a later poll to show
  // it.
  EXPECT_NE(recorder.seen.front().reasons.find(why), std::string::npos) << recorder.seen.front().reasons;
  EXPECT_EQ(recorder.finished, 1);
  // Reasons are read now and then, not on every poll: two lists every five seconds at most.
  auto reads = f.requests();
  ASSERT_TRUE(reads);
  // Reads at least five seconds apart leave room for three in a 12 second wait, for instance at 1,
  // 6 and 11 seconds. The lower bound shows that the reasons are read again and not just once.
  int eventLists = 0;
  for (const auto& r : *reads) {
    if (r.value("path", "").find("/namespaces/" + ns + "/events") != std::string::npos) ++eventLists;
  }
  EXPECT_GE(eventLists, 2);
  EXPECT_LE(eventLists, 3);
}

// Unlike the other three kinds, a deployment that does not exist is an error straight away: one
// second of the 600 is slept. The message joins the wait's own text to the server's.
TEST_F(KubeWaitTest, AMissingDeploymentFailsAtTheFirstReadNotAtTheLimit) {
  ScopedFakeClock clock;
  LogCapture quiet(log::Level::Info);
  Status st = WaitForDeployment(*k, ns, "nowhere", 600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "deployment nowhere not found: deployments.apps \"nowhere\" not found");
  EXPECT_EQ(clock.clock().slept(), Duration(1000));
}

TEST_F(KubeWaitTest, StatusRulesThatAreEasyToGetWrong) {
  // Objects with a status the test sets: they stay as given.
  json failedJob = {{"apiVersion", "batch/v1"},
                    {"kind", "Job"},
                    {"metadata", {{"name", "failed"}, {"namespace", ns}}},
                    {"spec", {{"template", {{"spec", {{"containers", {{{"name", "c"}, {"image", "x"}}}}}}}}}},
                    {"status", {{"conditions", {{{"type", "Failed"}, {"status", "True"}}}}}}};
  // Assigning json makes a deep copy, so the edits below leave failedJob as it was.
  json completeFalse = failedJob;
  completeFalse["metadata"]["name"] = "complete-false";
  // The job rule looks at the condition's type only.
  completeFalse["status"] = {{"conditions", {{{"type", "Complete"}, {"status", "False"}}}}};
  json scheduledNotReady = {{"apiVersion", "apps/v1"},
                            {"kind", "DaemonSet"},
                            {"metadata", {{"name", "scheduled"}, {"namespace", ns}}},
                            {"spec", {{"selector", {{"matchLabels", {{"a", "b"}}}}}}},
                            {"status",
                             {{"observedGeneration", 1},
                              {"currentNumberScheduled", 2},
                              {"desiredNumberScheduled", 2},
                              {"numberReady", 0}}}};
  json oldGeneration = scheduledNotReady;
  oldGeneration["metadata"]["name"] = "old-generation";
  oldGeneration["status"]["observedGeneration"] = 0;
  // Two of three replicas are ready while the Available condition is True. The case expects "not
  // ready", so the condition alone must not decide.
  json availableButShort = {{"apiVersion", "apps/v1"},
                            {"kind", "Deployment"},
                            {"metadata", {{"name", "short"}, {"namespace", ns}}},
                            {"spec", {{"replicas", 3}, {"selector", {{"matchLabels", {{"a", "b"}}}}}}},
                            {"status",
                             {{"observedGeneration", 1},
                              {"readyReplicas", 2},
                              {"conditions", {{{"type", "Available"}, {"status", "True"}}}}}}};
  ASSERT_TRUE(f.putObjects(
      json::array({failedJob, completeFalse, scheduledNotReady, oldGeneration, availableButShort})));

  struct Case {
    Status (*wait)(KubeAPIClient&, const std::string&, const std::string&, int);
    std::string name;
    bool ready;
  };
  std::vector<Case> cases = {
      {WaitForJob, "failed", false},          {WaitForJob, "complete-false", true},
      {WaitForDaemonSet, "scheduled", false}, {WaitForDaemonSet, "old-generation", false},
      {WaitForDeployment, "short", false},
  };
  for (const auto& c : cases) {
    ScopedFakeClock clock;
    LogCapture quiet(log::Level::Info);
    Status st = c.wait(*k, ns, c.name, 3);
    // The message is read on failure alone, since a successful Status has no error to ask for.
    EXPECT_EQ(static_cast<bool>(st), c.ready) << c.name << ": " << (st ? "" : st.error().message());
  }
}

// What the cluster's controllers write, as the stand-in writes it, and what `kubectl rollout status`
// makes of it: a rolling update whose new pod is stuck keeps the old ready pod and the deployment
// Available; a daemon pod scheduled but not ready counts as current; a Job past its backoff limit fails.
TEST_F(KubeWaitTest, WaitsSeeThroughStatusesThatLookReady) {
  std::string rolled = deployment("rolled", 1);
  apply(rolled);
  ASSERT_TRUE(f.settle());
  // Set after the first rollout has settled. Set earlier, the override would hold back the first
  // pod too, and there would be no old ready pod to mislead the wait.
  ASSERT_TRUE(f.config({{"ready_overrides",
                         {{"Deployment/" + ns + "/rolled", -1},
                          {"DaemonSet/" + ns + "/unready", -1},
                          {"Job/" + ns + "/backoff", "fail"}}}}));
  std::string stuck = rolled;
  // 14 is the length of "image: busybox". The new tag changes the pod template, and a changed
  // template is what starts a rolling update.
  stuck.replace(stuck.find("image: busybox"), 14, "image: busybox:2");
  apply(stuck + "---\n" + daemonSet("unready") + "---\n" + job("backoff"));
  ASSERT_TRUE(f.settle());

  // The fields an older rule looked at say "ready" in both.
  auto d = f.get("/apis/apps/v1/namespaces/" + ns + "/deployments/rolled");
  ASSERT_TRUE(d);
  // This one ready replica is the old pod. It equals the one replica wanted, so a rule that
  // compares those two numbers would call the stuck rollout ready.
  EXPECT_EQ((*d)["status"]["readyReplicas"], 1) << d->dump();
  EXPECT_EQ((*d)["status"]["conditions"][0]["status"], "True") << "Available";
  EXPECT_EQ((*d)["status"]["replicas"], 2) << "the old pod and the new";
  auto ds = f.get("/apis/apps/v1/namespaces/" + ns + "/daemonsets/unready");
  ASSERT_TRUE(ds);
  EXPECT_EQ((*ds)["status"]["currentNumberScheduled"], (*ds)["status"]["desiredNumberScheduled"])
      << ds->dump();

  // An empty podReason means the whole message must equal error; otherwise the message must start
  // with error and the object's pod, and end with podReason.
  struct Case {
    Status (*wait)(KubeAPIClient&, const std::string&, const std::string&, int);
    std::string name;
    std::string error;
    Duration slept;  // at least
    // A time-out goes on to name the object's own pod that holds it up (its name is random).
    std::string podReason;
  } cases[] = {
      {WaitForDeployment, "rolled", "deployment rolled is not ready after 4 seconds", Duration(4000),
       ": ContainerCreating"},
      {WaitForDaemonSet, "unready", "daemonset unready is not ready after 4 seconds", Duration(4000),
       ": ContainerCreating"},
      // Ends at the first read that sees the Failed condition, not at the limit.
      {WaitForJob, "backoff",
       "job backoff failed: BackoffLimitExceeded: Job has reached the specified backoff limit",
       Duration(1000), ""},
  };
  for (const auto& c : cases) {
    ScopedFakeClock clock;
    LogCapture quiet(log::Level::Info);
    Status st = c.wait(*k, ns, c.name, 4);
    ASSERT_FALSE(st) << c.name;
    const std::string text = st.error().message();
    if (c.podReason.empty()) {
      EXPECT_EQ(text, c.error);
    } else {
      // Only the object's own pods count, not others that the same labels select.
      std::string lead = c.error + ": " + c.name + "-";
      // For the first case the lead is "deployment rolled is not ready after 4 seconds: rolled-".
      // The pods of unready and backoff are selected by the same label, and naming one of them
      // here would fail.
      EXPECT_EQ(text.substr(0, lead.size()), lead) << text;
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.podReason.size())), c.podReason) << text;
    }
    EXPECT_GE(clock.clock().slept(), c.slept) << c.name;
    // A case that expects less than the limit of 4 seconds must also end before it; the job's
    // failure is to be reported early.
    if (c.slept < Duration(4000)) EXPECT_LT(clock.clock().slept(), Duration(4000)) << c.name;
  }

  // Once the new pod is ready the old one goes and the deployment is ready.
  ASSERT_TRUE(f.config({{"ready_overrides", json::object()}}));
  apply(rolled);  // back to the first template: a rollout of its own
  ASSERT_TRUE(f.settle());
  // Installed after settle(), because the controllers need real time to finish the rollout.
  ScopedFakeClock clock;
  LogCapture quiet(log::Level::Info);
  Status st = WaitForDeployment(*k, ns, "rolled", 4);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(KubeWaitTest, ADeploymentThatTurnsReadyLaterIsWaitedForAndThePollerStopsWithTheWait) {
  std::string name = "late";
  // Ready 1.2 seconds on, which is after the read that comes one second into the wait. A value
  // well under one second would let the first read succeed and leave no later poll to observe.
  ASSERT_TRUE(f.config({{"ready_overrides", {{"Deployment/" + ns + "/" + name, 1.2}}}}));
  apply(deployment(name, 1));
  ASSERT_TRUE(f.clearRequests());
  std::string path = "/apis/apps/v1/namespaces/" + ns + "/deployments/" + name;
  // Counts reads of this deployment by exact path, so lists of pods or events do not add to it. If
  // the request log cannot be fetched the count is 0, which fails the check for two reads.
  auto reads = [&] {
    auto all = f.requests();
    int n = 0;
    if (all) {
      for (const auto& r : *all) n += r["path"] == path;
    }
    return n;
  };
  {
    LogCapture quiet(log::Level::Info);
    Status st = WaitForDeployment(*k, ns, name, 30);
    ASSERT_TRUE(st) << st.error().message();
  }
  int afterWait = reads();
  EXPECT_GE(afterWait, 2) << "not ready at the first read one second in, ready at a later one";
  // Real time again: a poller still running at about one read a second would show up in the count
  // within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(reads(), afterWait) << "the poller keeps reading after the wait returned";
}

// A server that holds every read far past the limit: each wait returns at its limit while the server
// still holds the read, rather than when the server finally answers.
TEST(KubeWaitLimits, AReadInFlightDoesNotHoldTheWaitPastItsLimit) {
  // A server of its own, because the long delay and the reads left hanging would disturb tests on
  // the shared one.
  auto server = KubeAPIFixture::start();
  ASSERT_TRUE(server) << server.error().message();
  KubeAPIFixture& f = **server;
  std::shared_ptr<KubeAPIClient> k = f.client();
  ASSERT_TRUE(k);
  ASSERT_TRUE(
      f.config({{"deployment_ready_after", -1}, {"daemonset_ready_after", -1}, {"job_complete_after", -1}}));
  {
    LogCapture quiet(log::Level::Warning);
    ASSERT_TRUE(ApplyManifest(
        *k,
        "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d, namespace: default}\nspec:\n  selector:\n"
        "    matchLabels: {app: x}\n  template:\n    metadata: {labels: {app: x}}\n    spec:\n"
        "      containers: [{name: c, image: busybox}]\n"));
  }
  // Set after the apply, which would be held up as well. The waits run on the real clock here,
  // since the server holds its answers in real time: 60 seconds against a limit of 2.
  ASSERT_TRUE(f.config({{"delay", 60}}));
  // Just the deployment "d" was created. The other names need not exist, as no read is answered in
  // time to tell.
  struct Case {
    Status (*wait)(KubeAPIClient&, const std::string&, const std::string&, int);
    const char* name;
    const char* timeout;
  } cases[] = {
      {WaitForDeployment, "d", "deployment d is not ready after 2 seconds"},
      {WaitForService, "s", "service s is not ready after 2s"},
      {WaitForDaemonSet, "ds", "daemonset ds is not ready after 2 seconds"},
      {WaitForJob, "j", "job j is not ready after 2s"},
  };
  int held = 0;
  for (const auto& c : cases) {
    LogCapture quiet(log::Level::Info);
    Status st = c.wait(*k, "default", c.name, 2);
    ASSERT_FALSE(st);
    // The time-out's text, then at most what was found of the reasons (here the read that ran out).
    const std::string& m = st.error().message();
    // Without reasons find() returns npos and substr() keeps the whole message, so the comparison
    // works with and without them.
    EXPECT_EQ(m.substr(0, m.find(": ")), c.timeout);
    // Each wait left one read behind on the server, still unanswered.
    auto inflight = f.get("/_fixture/inflight");
    ASSERT_TRUE(inflight) << inflight.error().message();
    // The count grows from 1 to 4: four waits of about 2 seconds end long before the first held
    // read is released at 60.
    EXPECT_EQ((*inflight)["inflight"], ++held) << c.name;
  }
}

TEST_F(KubeWaitTest, WaitForResourcesGoesThroughTheGroupsInOrderAndEndsAtTheFirstFailure) {
  apply(deployment("a", 1) + "---\n" + deployment("b", 1) + "---\n" + service("s"));
  ASSERT_TRUE(f.settle());
  // The groups "configMap" and "Deployment" name objects that do not exist, yet the run must
  // succeed: a kind that matches no wait is passed over, and the match is case sensitive.
  std::vector<ResourceGroup> groups = {
      {"deployment", ns, {"a", "b"}},
      {"configMap", ns, {"not-a-wait-kind"}},
      {"service", ns, {"s"}},
      {"Deployment", ns, {"case-matters"}},
  };
  {
    ScopedFakeClock clock;
    LogCapture logs(log::Level::Info);
    Status st = waitForResources(groups, *k, 600);
    ASSERT_TRUE(st) << st.error().message();
    std::string text = logs.text();
    // Checking s for npos is enough. npos is the largest size_t, so if a or b were missing, one of
    // the two comparisons below would fail.
    size_t a = text.find("waiting for deployment: a"), b = text.find("waiting for deployment: b"),
           s = text.find("waiting for service: s");
    ASSERT_NE(s, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, s);
  }
  // Goes in second place, after the group with a and b, so the failure comes with groups still to
  // go.
  groups.insert(groups.begin() + 1, ResourceGroup{"deployment", ns, {"missing"}});
  ScopedFakeClock clock;
  LogCapture quiet(log::Level::Info);
  Status st = waitForResources(groups, *k, 600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().fatal());
  // The outer text adds kind, namespace and name; the wait's own message follows unchanged.
  EXPECT_EQ(st.error().message(),
            "error waiting for deployment " + ns +
                "/missing: deployment missing not found: deployments.apps \"missing\" not found");
}

}  // namespace
}  // namespace sw::e2e
