// Service logs against the loopback API server: the library calls and the `sensor logs` command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/base64.h"
#include "base/yaml.h"
#include "deploy/sensor_logs.h"
#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/client_factory.h"
#include "kube/pod_logs.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

// Checks how a label selector is turned into one pod, one container and a list of log lines, first
// through K8s itself and then through the tool run in a sandbox. Pods and their log text are
// placed in the shared API fixture, fetched with GetPodLogs or runTool, and compared with exact
// lines, output and error text. As the fixture is shared, each fixture test starts with
// resetConfig and works with names from uniqueName. Tests of followed logs need a second thread,
// which appends and closes the stream while the main thread is blocked reading it.
json pod(const std::string& ns, const std::string& name, json labels, std::vector<std::string> containers) {
  json p = {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}}};
  // The explicit array keeps the field a list even when no container is given; otherwise it would
  // be left null.
  p["spec"]["containers"] = json::array();
  for (const auto& c : containers) p["spec"]["containers"].push_back({{"name", c}, {"image", "x"}});
  return p;
}

// Gives each test its own namespace and a K8s whose client is built from the fixture's kubeconfig,
// so a pod list in one test is not mixed with pods from another.
class KubeLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.resetConfig());
    ns = uniqueName("logs");
    ASSERT_TRUE(f.putObjects({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
    auto t = RestTransport::create(*loadKubeConfig(f.kubeconfig()));
    ASSERT_TRUE(t);
    k8s.client = std::make_shared<RestClient>(*t);
  }
  // Lifts any failure rule the test planted, which would otherwise stay in the shared fixture for
  // the next test to run into.
  void TearDown() override { EXPECT_TRUE(f.resetConfig()); }

  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::string ns;
  K8s k8s;
};

// Two pods match and pod() gives them neither a status nor a creation time, so the first of them,
// api-1, is expected. The zeek pod checks that the label's value is compared as well.
TEST_F(KubeLogsTest, TheFirstMatchingPodsLogComesBackAsLines) {
  ASSERT_TRUE(f.putObjects(json::array({pod(ns, "api-1", {{"sablewire/app", "sensor-api"}}, {"api"}),
                                        pod(ns, "api-2", {{"sablewire/app", "sensor-api"}}, {"api"}),
                                        pod(ns, "other", {{"sablewire/app", "zeek"}}, {"zeek"})})));
  ASSERT_TRUE(f.setLog(ns, "api-1", "api", "started\nlistening on :8080\n"));
  ASSERT_TRUE(f.setLog(ns, "api-2", "api", "the second pod\n"));
  LogCapture logs(log::Level::Info);
  // The empty container name is accepted because the pod has just one container; the last argument
  // says whether to follow the log.
  auto lines = k8s.GetPodLogs({"sablewire/app", "sensor-api"}, ns, "", false);
  ASSERT_TRUE(lines) << lines.error().message();
  // The text is split at every line feed, so one at the very end leaves an empty last string.
  // Joining the lines again then gives back the original text exactly.
  EXPECT_EQ(*lines, (std::vector<std::string>{"started", "listening on :8080", ""}));
  // Level names are padded to five characters, hence the two spaces after INFO.
  EXPECT_NE(logs.text().find("INFO  get pod labelSelector=sablewire/app=sensor-api namespace=" + ns),
            std::string::npos)
      << logs.text();
}

TEST_F(KubeLogsTest, ContainersEmptyLogsAndMissingPods) {
  ASSERT_TRUE(f.putObjects(json::array({pod(ns, "two", {{"app", "pair"}}, {"zeek", "suricata"}),
                                        pod(ns, "quiet", {{"app", "quiet"}}, {"main"})})));
  ASSERT_TRUE(f.setLog(ns, "two", "zeek", "zeek line"));
  LogCapture quiet(log::Level::Warning);

  auto chosen = k8s.GetPodLogs({"app", "pair"}, ns, "zeek", false);
  ASSERT_TRUE(chosen) << chosen.error().message();
  // This log has no final line feed, so no empty string follows its only line.
  EXPECT_EQ(*chosen, std::vector<std::string>{"zeek line"});

  // With two containers and no name given, nothing is picked silently: the error lists the choices
  // in the order of the pod's spec, not sorted.
  auto ambiguous = k8s.GetPodLogs({"app", "pair"}, ns, "", false);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            "a container name must be specified for pod two, choose one of: [zeek suricata]");

  auto empty = k8s.GetPodLogs({"app", "quiet"}, ns, "", false);
  ASSERT_TRUE(empty);
  // No log was set for this pod. Empty text still splits into one empty string, so callers get a
  // vector of size one, not zero.
  EXPECT_EQ(*empty, std::vector<std::string>{""});

  // A selector that matches no pod is an error, which keeps it apart from a pod whose log is
  // empty.
  auto none = k8s.GetPodLogs({"app", "ghost"}, ns, "", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no pods found in namespace " + ns + " with labelSelector app=ghost");

  // The `$` limits the rule to the pod list of this namespace; paths below a single pod do not
  // match it.
  ASSERT_TRUE(f.config(
      {{"fail",
        {{{"path_regex", "/namespaces/" + ns + "/pods$"}, {"status", 500}, {"message", "etcd is sad"}}}}}));
  auto broken = k8s.GetPod({"app", "quiet"}, ns);
  ASSERT_FALSE(broken);
  // The server's own text comes last, after the namespace and selector that tell which lookup
  // failed.
  EXPECT_EQ(broken.error().message(),
            "unable to get pod list on namespace " + ns + " with labelSelector app=quiet: etcd is sad");
}

TEST_F(KubeLogsTest, AFollowedLogIsReturnedWholeWhenTheStreamEnds) {
  ASSERT_TRUE(f.putObjects(pod(ns, "tail", {{"app", "tail"}}, {"main"})));
  // The last argument leaves the log open, so a following reader is kept waiting until closeLog.
  ASSERT_TRUE(f.setLog(ns, "tail", "main", "one\n", true));
  // A following GetPodLogs returns only when the stream ends, so the rest of the log has to be
  // written from another thread.
  std::thread writer([&] {
    // The pauses let the reader attach first and receive the text in separate pieces.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(f.appendLog(ns, "tail", "main", "two\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(f.appendLog(ns, "tail", "main", "three"));
    EXPECT_TRUE(f.closeLog(ns, "tail", "main"));
  });
  LogCapture quiet(log::Level::Warning);
  auto lines = k8s.GetPodLogs({"app", "tail"}, ns, "main", true);
  // Joined before the first ASSERT: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(lines) << lines.error().message();
  // "three" was appended without a line feed, so there is no empty string at the end.
  EXPECT_EQ(*lines, (std::vector<std::string>{"one", "two", "three"}));

  // Once closed, the log reads the same without following.
  auto plain = k8s.GetPodLogs({"app", "tail"}, ns, "main", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<std::string>{"one", "two", "three"}));
}

// Adds a creation time, a phase and container statuses to a pod from pod(). The containers must
// already be in the spec, since one status is made for each; all of them share `state`, and they
// are ready only when the phase is "Running".
json withStatus(json p, const std::string& created, const std::string& phase, json state) {
  p["metadata"]["creationTimestamp"] = created;
  p["status"] = {{"phase", phase}, {"containerStatuses", json::array()}};
  for (const auto& c : p["spec"]["containers"]) {
    p["status"]["containerStatuses"].push_back(
        {{"name", c["name"]}, {"ready", phase == "Running"}, {"state", state}});
  }
  return p;
}

// During a rollout the selector matches the old pods (running, or on their way out) and the new ones
// (still starting): the log is the newest running pod's that is not being deleted.
TEST_F(KubeLogsTest, TheNewestRunningPodThatStaysIsChosen) {
  json labels = {{"app", "multi"}};
  json running = {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}};
  json terminating =
      withStatus(pod(ns, "api-2", labels, {"api"}), "2026-01-01T00:00:03Z", "Running", running);
  // The phase stays Running during deletion; this timestamp alone marks the pod as on its way out.
  // Without it api-2, created at :03, would be the newest running pod.
  terminating["metadata"]["deletionTimestamp"] = "2026-01-01T00:01:00Z";
  // Creation seconds are 1 for api-1, 3 for api-2, 2 for api-3 and 4 for api-4. Dropping api-2
  // (being deleted) and api-4 (Pending) leaves 1 and 2, so api-3 wins. It is neither first, last
  // nor newest in the list, so a choice by position or by age alone fails here.
  ASSERT_TRUE(f.putObjects(json::array(
      {withStatus(pod(ns, "api-1", labels, {"api"}), "2026-01-01T00:00:01Z", "Running", running), terminating,
       withStatus(pod(ns, "api-3", labels, {"api"}), "2026-01-01T00:00:02Z", "Running", running),
       withStatus(pod(ns, "api-4", labels, {"api"}), "2026-01-01T00:00:04Z", "Pending",
                  {{"waiting", {{"reason", "ContainerCreating"}}}})})));
  // Each log names its own pod, so the returned lines show which one was read.
  for (const char* name : {"api-1", "api-2", "api-3", "api-4"}) {
    ASSERT_TRUE(f.setLog(ns, name, "api", std::string("log of ") + name + "\n"));
  }
  LogCapture logs(log::Level::Debug);
  auto lines = k8s.GetPodLogs({"app", "multi"}, ns, "", false);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"log of api-3", ""}));
  // The 4 counts every pod the selector matched, including those ruled out.
  EXPECT_NE(logs.text().find("DEBUG chose pod api-3 of 4 matching app=multi\n"), std::string::npos)
      << logs.text();
}

// A container that has not started has no log: the kubelet says why, and that is what the operator sees.
TEST_F(KubeLogsTest, AContainerThatWaitsToStartGivesItsReason) {
  // `reason` goes into the container's waiting state, and `error` is how the message must end.
  // ContainerCreating is passed on as it is, while ImagePullBackOff is expected as a sentence.
  struct Case {
    std::string reason;
    std::string error;
  } cases[] = {
      {"ContainerCreating", "is waiting to start: ContainerCreating"},
      {"ImagePullBackOff", "is waiting to start: trying and failing to pull image"},
  };
  for (const auto& c : cases) {
    // The name doubles as the label value, so each case's selector finds its own pod even though
    // the cases share a namespace.
    std::string name = uniqueName("waiting");
    ASSERT_TRUE(f.putObjects(withStatus(pod(ns, name, {{"app", name}}, {"api"}), "2026-01-01T00:00:01Z",
                                        "Pending", {{"waiting", {{"reason", c.reason}}}})));
    // With log text in place, a read that ignored the waiting state would succeed and fail the
    // test.
    ASSERT_TRUE(f.setLog(ns, name, "api", "a log no kubelet would serve\n"));
    LogCapture quiet(log::Level::Warning);
    auto lines = k8s.GetPodLogs({"app", name}, ns, "", false);
    ASSERT_FALSE(lines) << c.reason;
    EXPECT_EQ(lines.error().message(), "container \"api\" in pod \"" + name + "\" " + c.error);
  }
}

// A bare name becomes the value of the label sablewire/app. Otherwise the text is cut at the
// equals signs and only the first two pieces count: "a=b=c" gives a and b, and "a=" gives an empty
// value.
TEST(ServiceSelector, AnArgumentWithEqualsSignsIsASelector) {
  struct Case {
    std::string arg, label, value;
  } cases[] = {
      {"sensor-api", "sablewire/app", "sensor-api"},
      {"app.kubernetes.io/name=foo", "app.kubernetes.io/name", "foo"},
      {"a=b=c", "a", "b"},
      {"a=", "a", ""},
  };
  for (const auto& c : cases) {
    LabelSelector s = serviceSelector(c.arg);
    EXPECT_EQ(s.label, c.label) << c.arg;
    EXPECT_EQ(s.value, c.value) << c.arg;
  }
}

// The command as the operator runs it: the installed distribution's kubeconfig is found on the host.
class SensorLogsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.resetConfig());
    // All tests of this class share one fixed namespace, so a unique app name keeps the selectors
    // from matching pods put there by earlier tests.
    app = uniqueName("svc");
    ASSERT_TRUE(
        f.putObjects({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kSensorNs}}}}));
    // The two labels serve both forms of the argument, bare name and label=value. The two
    // containers make `-c` necessary.
    ASSERT_TRUE(f.putObjects(json::array(
        {pod(kSensorNs, app + "-pod", {{"sablewire/app", app}, {"tier", app}}, {"web", "zeek"})})));
    ASSERT_TRUE(f.setLog(kSensorNs, app + "-pod", "web", "GET /\nGET /health\n"));
    ASSERT_TRUE(f.setLog(kSensorNs, app + "-pod", "zeek", "conn.log rotated"));
    kubeconfig = readText(f.kubeconfig());
  }

  // Builds a new Sandbox on each call, so a test can replace files or add environment entries for
  // one run without touching another.
  Sandbox host() {
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {"sensor:\n  api:\n    password: hunter2-secret\n", 0600};
    sb.files["/etc/rancher/k3s/k3s.yaml"] = {kubeconfig, 0600};
    return sb;
  }

  // Must equal the namespace the command uses without `-n`, since most runs here leave that option
  // out.
  static constexpr const char* kSensorNs = "sablewire-sensor";
  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::string app;
  std::string kubeconfig;
};

// The third case selects by the label tier; the piece after the second equals sign is dropped, as
// in serviceSelector.
TEST_F(SensorLogsCommand, PrintsTheLogWithoutAFinalLineBreak) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"sensor", "logs", app, "-c", "web"}, "GET /\nGET /health\n"},
      {{"sensor", "logs", app, "--container", "zeek", "--follow=false"}, "conn.log rotated"},
      {{"sensor", "logs", "tier=" + app + "=ignored", "-c", "zeek", "-n", kSensorNs}, "conn.log rotated"},
  };
  for (const auto& c : cases) {
    RunResult r = runTool(c.args, host());
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << "\n" << r.err;
    // The lines are joined with line feeds: a log ending in one keeps it, nothing else is added.
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
}

TEST_F(SensorLogsCommand, FollowsUntilTheStreamEnds) {
  ASSERT_TRUE(f.setLog(kSensorNs, app + "-pod", "web", "first\n", true));
  std::thread closer([&] {
    // Gives the tool time to start and attach. If the stream closed earlier, the test could pass
    // without anything having been followed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(f.appendLog(kSensorNs, app + "-pod", "web", "last\n"));
    EXPECT_TRUE(f.closeLog(kSensorNs, app + "-pod", "web"));
  });
  RunResult r = runTool({"sensor", "logs", app, "-c", "web", "-f"}, host());
  closer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first\nlast\n");
}

TEST_F(SensorLogsCommand, FailuresAreFatalWithTheServersOrOurText) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"sensor", "logs", app},
       "a container name must be specified for pod " + app + "-pod, choose one of: [web zeek]"},
      {{"sensor", "logs", "nothing-" + app},
       "no pods found in namespace sablewire-sensor with labelSelector sablewire/app=nothing-" + app},
  };
  for (const auto& c : cases) {
    RunResult r = runTool(c.args, host());
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find("FATAL " + c.err), std::string::npos) << r.err;
    // Standard output carries the log alone, so a failed run must leave it empty.
    EXPECT_EQ(r.out, "");
  }
}

// The kubeconfig with its one user and one cluster changed by `edit`.
std::string editKubeconfig(const std::string& text,
                           const std::function<void(json& cluster, json& user)>& edit) {
  auto doc = yaml::parseFirst(text);
  EXPECT_TRUE(doc);
  json k = *doc;
  // Both arguments are references into `k`, so whatever `edit` changes or erases shows up in the
  // emitted text.
  edit(k["clusters"][0]["cluster"], k["users"][0]["user"]);
  return yaml::emit(k, yaml::EmitOptions{2});
}

// Returns what the command prints, without trailing line feeds so that it can become part of a
// file name. A command that cannot be started or prints nothing gives an empty string, which the
// caller has to check.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// With the cluster's CA named in the kubeconfig, a server is trusted through that CA alone: here the
// host's own trust store vouches for the server, and the kubeconfig names another CA.
TEST_F(SensorLogsCommand, TheKubeconfigsCAIsTheOnlyTrust) {
  std::string dir = makeTempDir("decoy-ca");
  // Makes a self-signed CA that has not signed the server's certificate. `-nodes` leaves the key
  // unencrypted, so openssl does not stop to ask for a passphrase.
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   dir + "/ca.key -out " + dir + "/ca.crt -days 2 -subj /CN=decoy >/dev/null 2>&1")
                      .c_str()),
      0);
  std::string clusterCA = f.workdir() + "/server/ca.crt";
  // OpenSSL finds a CA in a certificate directory by file name: the hash of its subject followed
  // by a number, starting at `.0`.
  std::string hash = commandOutput("openssl x509 -hash -noout -in " + clusterCA);
  ASSERT_FALSE(hash.empty());
  auto withSystemTrust = [&](const std::string& kubeconfigText) {
    Sandbox sb = host();
    sb.files["/etc/rancher/k3s/k3s.yaml"] = {kubeconfigText, 0600};
    // Both places libcurl looks by default: the bundle file and the hashed directory.
    sb.files["/etc/ssl/certs/ca-certificates.crt"] = {readText(clusterCA)};
    sb.files["/etc/ssl/certs/" + hash + ".0"] = {readText(clusterCA)};
    return sb;
  };

  // Without a CA in the kubeconfig the system's store decides, and in this sandbox it vouches for the server.
  std::string systemOnly =
      editKubeconfig(kubeconfig, [](json& cluster, json&) { cluster.erase("certificate-authority-data"); });
  // This run shows that the planted store is really consulted. Without it, the refusal below could
  // just as well come from a store that was not found.
  RunResult trusted = runTool({"sensor", "logs", app, "-c", "zeek"}, withSystemTrust(systemOnly));
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "conn.log rotated");

  std::string decoy = editKubeconfig(kubeconfig, [&](json& cluster, json&) {
    // Inline certificate data in a kubeconfig is the base64 of the PEM text.
    cluster["certificate-authority-data"] = encodeBase64(readText(dir + "/ca.crt"));
  });
  RunResult refused = runTool({"sensor", "logs", app, "-c", "zeek"}, withSystemTrust(decoy));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // This is libcurl's wording, which ties the failure to certificate verification and not to some
  // other error.
  EXPECT_NE(refused.err.find("SSL certificate problem"), std::string::npos) << refused.err;
}

// A server that quotes what it was sent (the bearer token) and values of the settings in its error
// message: every one of them comes out as [REDACTED].
TEST_F(SensorLogsCommand, SecretsTheServerEchoesComeOutRedacted) {
  // The first four values appear in the settings below and the last is the kubeconfig's token;
  // both places must stay in step with this list.
  const char* secrets[] = {"echo-api-pw-1", "echo-reg-pw-2", "echo-pair-tok-3", "tskey-echo-4",
                           "kube-bearer-5"};
  Sandbox sb = host();
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {
      "sensor:\n  api:\n    password: echo-api-pw-1\n  bootstrap:\n    credentials:\n      "
      "registry_password: "
      "echo-reg-pw-2\n  pairing:\n    token: echo-pair-tok-3\ntailscale:\n  auth_key: tskey-echo-4\n",
      0600};
  sb.files["/etc/rancher/k3s/k3s.yaml"] = {
      editKubeconfig(kubeconfig, [](json&, json& user) { user["token"] = "kube-bearer-5"; }), 0600};
  // The fixture fills `{authorization}` with the header it received, so the token comes back
  // although the rule does not spell it out.
  ASSERT_TRUE(f.config({{"fail",
                         {{{"method", "GET"},
                           {"path_regex", "/namespaces/" + std::string(kSensorNs) + "/pods$"},
                           {"status", 403},
                           {"message",
                            "refused {authorization}: echo-api-pw-1, 'echo-reg-pw-2', "
                            "\"echo-pair-tok-3\" and https://u:tskey-echo-4@h"}}}}}));
  RunResult r = runTool({"-vv", "sensor", "logs", app, "-c", "web"}, sb);
  // Reset here because this class has no TearDown, and the 403 rule would stay in the shared
  // fixture.
  EXPECT_TRUE(f.resetConfig());
  EXPECT_EQ(r.status, 1);
  for (const char* s : secrets) EXPECT_EQ(r.err.find(s), std::string::npos) << s << " in " << r.err;
  // The text around the secrets must survive: the word Bearer, the quotes, and the URL's user and
  // host. The search above alone would also pass if the whole message were dropped.
  EXPECT_NE(r.err.find(": refused Bearer [REDACTED]: [REDACTED], '[REDACTED]', \"[REDACTED]\" and "
                       "https://u:[REDACTED]@h"),
            std::string::npos)
      << r.err;
}

TEST_F(SensorLogsCommand, RKE2sKubeconfigWinsAndKUBECONFIGWinsOverBoth) {
  // Names a current context but defines none, so loading it fails. A run that succeeds with this
  // file present must have used another one.
  std::string unusable = "apiVersion: v1\nkind: Config\ncurrent-context: default\n";
  Sandbox both = host();
  both.files["/etc/rancher/k3s/k3s.yaml"] = {unusable, 0600};
  both.files["/etc/rancher/rke2/rke2.yaml"] = {kubeconfig, 0600};
  RunResult r = runTool({"sensor", "logs", app, "-c", "zeek"}, both);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "conn.log rotated");

  Sandbox overridden = host();
  overridden.files["/etc/rancher/k3s/k3s.yaml"] = {unusable, 0600};
  overridden.files["/tmp/fixture/kubeconfig.yaml"] = {kubeconfig, 0600};
  overridden.env.push_back("KUBECONFIG=/tmp/fixture/kubeconfig.yaml");
  r = runTool({"sensor", "logs", app, "-c", "zeek"}, overridden);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "conn.log rotated");

  // With the only kubeconfig unusable, the failure names the step.
  Sandbox broken = host();
  broken.files["/etc/rancher/k3s/k3s.yaml"] = {unusable, 0600};
  // No `-c` is needed, since the run ends before any pod is looked up.
  r = runTool({"sensor", "logs", app}, broken);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(
          "FATAL couldnt get sablewire k8s client: failed to get kubernetes config: failed to initialize "
          "kubernetes config: error loading config file \"/etc/rancher/k3s/k3s.yaml\": invalid "
          "configuration: context was not found for specified context: default"),
      std::string::npos)
      << r.err;

  // No distribution installed: the loader falls back to the in-cluster configuration, which fails on a host.
  Sandbox none;
  // Only the settings are copied, so the missing kubeconfig is the one difference from a normal
  // host.
  none.files["/etc/sablewire/sablewirectl.yaml"] = host().files["/etc/sablewire/sablewirectl.yaml"];
  r = runTool({"sensor", "logs", app}, none);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to initialize kubernetes config: unable to load in-cluster configuration"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace sw::e2e
