// Deletes, namespace and literal writes, scaling, restarts and host-path lookups against the loopback API
// server.
#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "fixtures/kube_api_fixture.h"
#include "kube/deletes.h"
#include "kube/host_path_volumes.h"
#include "kube/literals.h"
#include "kube/resource_ops.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

// Checks kube calls from three sides: the result handed to the caller, the text logged on the way,
// and what the server received or now holds. Objects are placed with putObjects, not through the
// code under test, and failures are planted with config. Each test has its own namespace, but the
// fixture is shared, so SetUp clears the recorded requests that tests later search or count, and
// TearDown lifts planted failures. A LogCapture is opened just before the call whose messages it
// should hold, often in a block of its own.
class KubeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.resetConfig());
    ASSERT_TRUE(f.clearRequests());
    k = f.client();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference `k`
    // without checking it.
    ASSERT_TRUE(k);
    ns = uniqueName("ops");
    ASSERT_TRUE(f.putObjects({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
  }
  void TearDown() override { EXPECT_TRUE(f.resetConfig()); }

  // Returns the latest recorded request with this method and exact path, because later matches
  // overwrite earlier ones. Without a match the result is a null json.
  json lastRequest(const std::string& method, const std::string& path) {
    auto all = f.requests();
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void; the
    // `if` below covers the failed case.
    EXPECT_TRUE(all);
    json found;
    if (all) {
      for (const auto& r : *all) {
        if (r["method"] == method && r["path"] == path) found = r;
      }
    }
    return found;
  }

  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::shared_ptr<KubeAPIClient> k;
  std::string ns;
};

// Builds the smallest object the tests need. An empty `ns` leaves metadata.namespace out, as
// cluster-wide kinds such as ClusterRole require.
json object(const std::string& apiVersion, const std::string& kind, const std::string& ns,
            const std::string& name) {
  json o = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

// Runs every delete function twice, on an object that exists and on one that does not, and checks
// the options sent, the log text and what remains on the server.
TEST_F(KubeOpsTest, EveryDeleteSendsItsOptionsAndTreatsAnAbsentObjectItsOwnWay) {
  struct Case {
    const char* kind;
    std::string apiVersion;
    std::string plural;
    // Decides both whether the object is given a namespace and whether the request path contains
    // one.
    bool namespaced;
    // True when the delete must send a grace period of zero; false when it must leave the field
    // out.
    bool immediate;
    std::string absentLog;  // empty: nothing logged
    std::function<Status(KubeAPIClient&, const std::string&, const std::string&)> remove;
  };
  // Wraps a plain function so that every table row has the same signature. `fn` is captured by
  // value because the returned lambda outlives this call.
  auto nsd = [](Status (*fn)(KubeAPIClient&, const std::string&, const std::string&)) {
    return [fn](KubeAPIClient& k, const std::string& ns, const std::string& name) { return fn(k, ns, name); };
  };
  // The same for cluster-wide kinds: the namespace is accepted and ignored.
  auto cluster = [](Status (*fn)(KubeAPIClient&, const std::string&)) {
    return [fn](KubeAPIClient& k, const std::string&, const std::string& name) { return fn(k, name); };
  };
  // `{0}` stands for the absent object's name, filled in further down. The rows differ on purpose:
  // a missing ConfigMap, Secret or DaemonSet passes silently, a missing Ingress is a debug line,
  // and the others warn.
  std::vector<Case> cases = {
      {"Namespace", "v1", "namespaces", false, true,
       "WARN  attempted to delete namespace that does not exist: {0}: namespaces \"{0}\" not found",
       cluster(DeleteNamespace)},
      {"Job", "batch/v1", "jobs", true, true,
       "WARN  attempted to delete Job that does not exist: {0}: jobs.batch \"{0}\" not found",
       nsd(DeleteJob)},
      {"ConfigMap", "v1", "configmaps", true, false, "", nsd(DeleteConfigMap)},
      {"Secret", "v1", "secrets", true, false, "", nsd(DeleteSecret)},
      {"Deployment", "apps/v1", "deployments", true, true,
       "WARN  attempted to delete Deployment that does not exist: {0}: deployments.apps \"{0}\" not found",
       nsd(DeleteDeployment)},
      {"Ingress", "networking.k8s.io/v1", "ingresses", true, false, "DEBUG could not find Ingress: {0}",
       nsd(DeleteIngress)},
      {"DaemonSet", "apps/v1", "daemonsets", true, true, "", nsd(DeleteDaemonSet)},
      {"Pod", "v1", "pods", true, true,
       "WARN  attempted to delete Pod that does not exist: {0}: pods \"{0}\" not found", nsd(DeletePod)},
      {"Service", "v1", "services", true, true,
       "WARN  attempted to delete Service that does not exist: {0}: services \"{0}\" not found",
       nsd(DeleteService)},
      {"ServiceAccount", "v1", "serviceaccounts", true, true,
       "WARN  attempted to delete ServiceAccount that does not exist: {0}: serviceaccounts \"{0}\" not found",
       nsd(DeleteServiceAccount)},
      {"ClusterRole", "rbac.authorization.k8s.io/v1", "clusterroles", false, true,
       "WARN  attempted to delete ClusterRole that does not exist: {0}: "
       "clusterroles.rbac.authorization.k8s.io \"{0}\" not found",
       cluster(DeleteClusterRole)},
      {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1", "clusterrolebindings", false, true,
       "WARN  attempted to delete ClusterRoleBinding that does not exist: {0}: "
       "clusterrolebindings.rbac.authorization.k8s.io \"{0}\" not found",
       cluster(DeleteClusterRoleBinding)},
      {"ValidatingWebhookConfiguration", "admissionregistration.k8s.io/v1", "validatingwebhookconfigurations",
       false, true,
       "WARN  attempted to delete ValidatingWebhookConfigurations that does not exist: {0}: "
       "validatingwebhookconfigurations.admissionregistration.k8s.io \"{0}\" not found",
       cluster(DeleteValidatingWebhookConfiguration)},
      {"IngressClass", "networking.k8s.io/v1", "ingressclasses", false, true,
       "WARN  attempted to delete IngressClass that does not exist: {0}: ingressclasses.networking.k8s.io "
       "\"{0}\" not found",
       cluster(DeleteIngressClass)},
      {"APIService", "apiregistration.k8s.io/v1", "apiservices", false, true,
       "WARN  attempted to delete APIService that does not exist: {0}: apiservices.apiregistration.k8s.io "
       "\"{0}\" not found",
       cluster(DeleteAPIServices)},
  };
  for (const auto& c : cases) {
    std::string name = uniqueName("del");
    std::string objNs = c.namespaced ? ns : "";
    ASSERT_TRUE(f.putObjects(object(c.apiVersion, c.kind, objNs, name))) << c.kind;
    // The core group "v1" lives under /api/v1 and every other group under /apis. A Job, with
    // "batch/v1", gives /apis/batch/v1/namespaces/<ns>/jobs/<name>.
    std::string prefix = c.apiVersion == "v1" ? "/api/v1" : "/apis/" + c.apiVersion;
    std::string path = prefix + (c.namespaced ? "/namespaces/" + ns : "") + "/" + c.plural + "/" + name;
    {
      // Captured at Trace, so the empty text expected below rules out detailed messages too. The
      // block ends this capture before the next one starts.
      LogCapture logs(log::Level::Trace);
      Status st = c.remove(*k, ns, name);
      ASSERT_TRUE(st) << c.kind << ": " << st.error().message();
      EXPECT_EQ(logs.text(), "") << c.kind;
    }
    // The delete options travel in the request body, which the fixture records as a string, so it
    // has to be parsed again.
    json sent = json::parse(lastRequest("DELETE", path)["body"].get<std::string>());
    EXPECT_EQ(sent["propagationPolicy"], "Foreground") << c.kind;
    if (c.immediate) {
      EXPECT_EQ(sent["gracePeriodSeconds"], 0) << c.kind;
    } else {
      // When the field is missing, the server applies the object's default grace period; sending 0
      // would override that.
      EXPECT_FALSE(sent.contains("gracePeriodSeconds")) << c.kind;
    }
    std::string kind = c.kind;
    if (kind == "Job" || kind == "Deployment" || kind == "DaemonSet") {
      // Deleted in the foreground, a workload stays, marked, until the garbage collector has removed its
      // pods.
      auto held = f.get(path);
      ASSERT_TRUE(held) << c.kind;
      EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp")) << held->dump();
      // This finalizer is what keeps the object in place while its dependents are removed.
      EXPECT_EQ((*held)["metadata"]["finalizers"], json::array({"foregroundDeletion"})) << held->dump();
    } else if (kind != "Namespace") {  // a namespace stays Terminating for a moment
      EXPECT_FALSE(f.get(path)) << c.kind << " is still there";
    }

    // This name is not put on the server, so the delete is answered with not found.
    std::string absent = uniqueName("absent");
    LogCapture logs(log::Level::Trace);
    Status st = c.remove(*k, ns, absent);
    std::string text = logs.text();
    // Counting an absent object as success lets a cleanup be repeated after it was interrupted
    // halfway.
    ASSERT_TRUE(st) << c.kind << ": an absent object is success: " << st.error().message();
    if (c.absentLog.empty()) {
      EXPECT_EQ(text, "") << c.kind;
    } else {
      // fmt::runtime is needed because the pattern comes from the table and is not a compile-time
      // constant. Both `{0}` in a pattern receive the same name.
      EXPECT_NE(text.find(fmt::format(fmt::runtime(c.absentLog), absent) + "\n"), std::string::npos)
          << c.kind << "\n"
          << text;
    }
  }
}

TEST_F(KubeOpsTest, AForbiddenDeleteReturnsTheServersError) {
  ASSERT_TRUE(f.putObjects(object("apps/v1", "Deployment", ns, "guarded")));
  // The rule gives no message, so the fixture answers with the usual Kubernetes wording for a
  // forbidden request.
  ASSERT_TRUE(f.config(
      {{"fail", {{{"method", "DELETE"}, {"path_regex", "/deployments/guarded$"}, {"status", 403}}}}}));
  Status st = DeleteDeployment(*k, ns, "guarded");
  ASSERT_FALSE(st);
  // Only "not found" is turned into success; a refusal comes back with the server's text
  // unchanged.
  EXPECT_EQ(st.error().message(),
            "deployments.apps \"guarded\" is forbidden: User \"system:admin\" cannot delete resource "
            "\"deployments\" in API group \"apps\" in the namespace \"" +
                ns + "\"");

  // The same refusal through the bulk call: the error becomes fatal and gains a prefix that names
  // the kind, namespace and object.
  std::vector<ResourceGroup> groups = {{"deployment", ns, {"guarded"}}};
  LogCapture quiet(log::Level::Info);
  Status bulk = deleteResources(groups, *k);
  ASSERT_FALSE(bulk);
  EXPECT_TRUE(bulk.error().fatal());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(bulk.error().message().rfind(
                "error deleting deployment " + ns + "/guarded: deployments.apps \"guarded\" is forbidden", 0),
            0u)
      << bulk.error().message();
}

TEST_F(KubeOpsTest, DeleteResourcesRemovesEachNameInOrderAndPassesOverUnknownKinds) {
  ASSERT_TRUE(f.putObjects(
      json::array({object("batch/v1", "Job", ns, "j1"), object("v1", "Secret", ns, "s1"),
                   object("v1", "ConfigMap", ns, "c1"),
                   object("rbac.authorization.k8s.io/v1", "ClusterRole", "", ns + "-cr"),
                   object("v1", "ServiceAccount", ns, "sa1"),
                   object("rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "", ns + "-crb")})));
  // Kinds are written in lower camel case here, not as in the API. "j-absent" was not created and
  // must not stop the run, and "pod" is a kind this call passes over. The cluster-wide groups
  // carry a namespace too, but their paths must not contain it.
  std::vector<ResourceGroup> groups = {{"job", ns, {"j1", "j-absent"}},
                                       {"secret", ns, {"s1"}},
                                       {"configMap", ns, {"c1"}},
                                       {"pod", ns, {"not-a-delete-kind"}},
                                       {"clusterRole", ns, {ns + "-cr"}},
                                       {"serviceAccount", ns, {"sa1"}},
                                       {"clusterRoleBinding", ns, {ns + "-crb"}}};
  LogCapture logs(log::Level::Debug);
  Status st = deleteResources(groups, *k);
  std::string text = logs.text();
  ASSERT_TRUE(st) << st.error().message();
  // The debug line appears even for the kind that is passed over; the list below shows that no
  // request followed.
  EXPECT_NE(text.find("DEBUG deleting pod " + ns + "/not-a-delete-kind"), std::string::npos) << text;
  auto all = f.requests();
  ASSERT_TRUE(all);
  std::vector<std::string> deleted;
  // Keeps the deletes in the order they were recorded, so comparing the two vectors checks the
  // order as well as the set.
  for (const auto& r : *all) {
    if (r["method"] == "DELETE") deleted.push_back(r["path"]);
  }
  // Seven paths for eight names: the pod has none, while the absent job is still requested.
  std::vector<std::string> expected = {
      "/apis/batch/v1/namespaces/" + ns + "/jobs/j1",
      "/apis/batch/v1/namespaces/" + ns + "/jobs/j-absent",
      "/api/v1/namespaces/" + ns + "/secrets/s1",
      "/api/v1/namespaces/" + ns + "/configmaps/c1",
      "/apis/rbac.authorization.k8s.io/v1/clusterroles/" + ns + "-cr",
      "/api/v1/namespaces/" + ns + "/serviceaccounts/sa1",
      "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/" + ns + "-crb",
  };
  EXPECT_EQ(deleted, expected);
}

TEST_F(KubeOpsTest, CreatingANamespaceTwiceSucceedsBothTimes) {
  std::string name = uniqueName("newns");
  {
    LogCapture logs(log::Level::Debug);
    ASSERT_TRUE(CreateNamespace(*k, name));
    EXPECT_NE(logs.text().find("DEBUG created namespace " + name + "\n"), std::string::npos) << logs.text();
  }
  LogCapture logs(log::Level::Debug);
  // The server already has this namespace, and the call reports success with a different debug
  // line, so setup code can run again without checking first.
  Status again = CreateNamespace(*k, name);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(logs.text().find("DEBUG namespace " + name + " already exists\n"), std::string::npos)
      << logs.text();
}

TEST_F(KubeOpsTest, LiteralsKeepEverythingAfterTheFirstEqualsSignAndAnUpdateReplacesTheWholeObject) {
  std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ==\n-----END CERTIFICATE-----\n";
  {
    LogCapture logs(log::Level::Debug);
    // Each literal is cut at its first equals sign. "a=b=c" gives a the value "b=c", the later
    // "a=last" replaces it, and "flag" without a sign becomes a key with an empty value.
    Status st =
        CreateOrUpdateConfigMapLiteral(*k, ns, "settings", {"a=b=c", "INTERFACE=eth1", "flag", "a=last"});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(
        logs.text().find("DEBUG creating or updating configmap 'settings' from namespace '" + ns + "'\n"),
        std::string::npos)
        << logs.text();
  }
  auto cm = f.get("/api/v1/namespaces/" + ns + "/configmaps/settings");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"], json({{"a", "last"}, {"INTERFACE", "eth1"}, {"flag", ""}}));
  // The object now exists, so this call takes the update path. INTERFACE and flag are not passed
  // again and must be gone afterwards.
  ASSERT_TRUE(CreateOrUpdateConfigMapLiteral(*k, ns, "settings", {"a=b=c"}));
  cm = f.get("/api/v1/namespaces/" + ns + "/configmaps/settings");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"], json({{"a", "b=c"}})) << "the update replaces, it does not merge";

  // A secret that already holds other keys ends up with exactly the given ones; values keep their `=`.
  json existing = object("v1", "Secret", ns, "ca-bundle");
  // Values under `data` are base64 in the API, so the existing keys are written in that form.
  existing["data"] = {{"old.crt", "b2xk"}, {"other", "eA=="}};
  ASSERT_TRUE(f.putObjects(existing));
  {
    LogCapture logs(log::Level::Info);
    // The certificate text itself contains "==", so cutting at any sign but the first would damage
    // the value.
    Status st = CreateOrUpdateSecretLiteral(*k, ns, "ca-bundle", {"ca-bundle.crt=" + pem});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(logs.text().find("INFO  creating or updating secret 'ca-bundle' in namespace '" + ns + "'\n"),
              std::string::npos);
  }
  auto secret = f.get("/api/v1/namespaces/" + ns + "/secrets/ca-bundle");
  ASSERT_TRUE(secret);
  // A size of one proves that old.crt and other were removed.
  ASSERT_EQ((*secret)["data"].size(), 1u) << (*secret)["data"].dump();
  auto stored = decodeBase64((*secret)["data"]["ca-bundle.crt"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, pem);
  auto put = lastRequest("PUT", "/api/v1/namespaces/" + ns + "/secrets/ca-bundle");
  json sent = json::parse(put["body"].get<std::string>());
  // The client sends plain text in stringData, and the server turns it into the base64 read from
  // `data` above.
  EXPECT_EQ(sent["stringData"]["ca-bundle.crt"], pem);
  // With a resourceVersion, the PUT could be refused with a conflict if the object had changed
  // since it was read.
  EXPECT_FALSE(sent["metadata"].contains("resourceVersion")) << "the replacement is unconditional";
}

TEST_F(KubeOpsTest, LiteralWriteFailuresNameTheObject) {
  // The config map does not exist yet, so the write is a POST; limiting the rule to that method
  // makes the create step fail.
  ASSERT_TRUE(f.config(
      {{"fail",
        {{{"method", "POST"}, {"path_regex", "/configmaps$"}, {"status", 500}, {"message", "disk full"}}}}}));
  Status st = CreateOrUpdateConfigMapLiteral(*k, ns, "broken", {"a=b"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unable to create configmap broken: disk full");
  ASSERT_TRUE(f.resetConfig());
  // The secret is put first so that the write becomes a PUT and fails in the update step. The verb
  // in the message tells the two steps apart.
  ASSERT_TRUE(f.putObjects(object("v1", "Secret", ns, "locked")));
  ASSERT_TRUE(f.config({{"fail",
                         {{{"method", "PUT"},
                           {"path_regex", "/secrets/locked$"},
                           {"status", 409},
                           {"message", "try again"}}}}}));
  LogCapture quiet(log::Level::Warning);
  st = CreateOrUpdateSecretLiteral(*k, ns, "locked", {"a=b"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unable to update secret locked: try again");
}

TEST_F(KubeOpsTest, ScalingAndRestartingChangeOnlyWhatTheySay) {
  json d = object("apps/v1", "Deployment", ns, "web");
  d["spec"]["replicas"] = 1;
  // The selector has to match the labels of the pod template on the next line, as Kubernetes
  // demands of a Deployment.
  d["spec"]["selector"]["matchLabels"]["app"] = "web";
  d["spec"]["template"]["metadata"]["labels"]["app"] = "web";
  d["spec"]["template"]["spec"]["containers"] = json::array({{{"name", "c"}, {"image", "x"}}});
  json sts = object("apps/v1", "StatefulSet", ns, "db");
  sts["spec"] = {{"replicas", 3}, {"serviceName", "db"}};
  ASSERT_TRUE(f.putObjects(json::array({d, sts})));

  // The replica count comes before the namespace and name. Zero is a valid count and must not be
  // taken for "not set".
  ASSERT_TRUE(ScaleDeployment(*k, 0, ns, "web"));
  ASSERT_TRUE(ScaleStatefulSet(*k, 5, ns, "db"));
  EXPECT_EQ((*f.get("/apis/apps/v1/namespaces/" + ns + "/deployments/web"))["spec"]["replicas"], 0);
  EXPECT_EQ((*f.get("/apis/apps/v1/namespaces/" + ns + "/statefulsets/db"))["spec"]["replicas"], 5);
  // Unlike the deletes, scaling an absent object is an error, and the caller can recognise it with
  // isNotFound.
  Status missing = ScaleDeployment(*k, 1, ns, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());

  ASSERT_TRUE(RolloutRestartDeployment(*k, ns, "web", false));
  auto restarted = f.get("/apis/apps/v1/namespaces/" + ns + "/deployments/web");
  ASSERT_TRUE(restarted);
  // The annotation sits on the pod template, not on the Deployment itself: a changed template is
  // what makes the controller replace the pods.
  std::string stamp =
      (*restarted)["spec"]["template"]["metadata"]["annotations"]["kubectl.kubernetes.io/restartedAt"];
  // Accepts a time in whole seconds with either Z or a numeric offset, such as
  // 2026-01-01T00:00:00Z or 2026-01-01T02:00:00+02:00.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << stamp;
  // The restart must add its annotation beside the existing template metadata; losing the label
  // would break the match with the selector.
  EXPECT_EQ((*restarted)["spec"]["template"]["metadata"]["labels"]["app"], "web");

  // The fake clock is in place before the restart that waits, which is what the last argument,
  // true, asks for.
  ScopedFakeClock clock;
  LogCapture quiet(log::Level::Info);
  Status waited = RolloutRestartDeployment(*k, ns, "web", true);
  EXPECT_TRUE(waited) << waited.error().message();
}

// The deployment controller writes the status of the object the scale reads and writes back: a write
// with the resourceVersion read meets 409 Conflict when the controller wrote in between.
TEST_F(KubeOpsTest, ScalingRetriesAConflictWithAFreshRead) {
  json d = object("apps/v1", "Deployment", ns, "busy");
  d["spec"] = {{"replicas", 1},
               {"selector", {{"matchLabels", {{"app", "busy"}}}}},
               {"template",
                {{"metadata", {{"labels", {{"app", "busy"}}}}},
                 {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "x"}}})}}}}}};
  ASSERT_TRUE(f.putObjects(d));
  std::string path = "/apis/apps/v1/namespaces/" + ns + "/deployments/busy";
  // Counts requests for this Deployment's exact path, so requests for other objects or for paths
  // below it are left out. The comparison adds 0 or 1.
  auto count = [&](const std::string& method) {
    int n = 0;
    auto all = f.requests();
    if (all) {
      for (const auto& r : *all) n += r["method"] == method && r["path"] == path;
    }
    return n;
  };
  // Every racing write costs one refused PUT, so the expected number is racingWrites + 1, with
  // kScaleAttempts as the limit: 0 gives 1 and 2 gives 3. With kScaleAttempts - 1 the last attempt
  // still succeeds; with one more, all attempts are used up and the call fails.
  struct Case {
    int racingWrites;  // controller writes, each between one of our reads and our write
    int replicas;
    bool scaled;
    int puts;
  } cases[] = {
      {0, 0, true, 1},
      {2, 3, true, 3},
      {kScaleAttempts - 1, 2, true, kScaleAttempts},
      {kScaleAttempts, 4, false, kScaleAttempts},
  };
  for (const auto& c : cases) {
    // Only the racing writes the case asks for: the controller's own pass after the last change is done.
    ASSERT_TRUE(f.settle());
    // Makes the fixture write the status after a GET, as many times as given, so the version just
    // read is already stale when the PUT arrives.
    ASSERT_TRUE(f.config({{"status_write_after_get", {{"Deployment/" + ns + "/busy", c.racingWrites}}}}));
    // Cleared last, so the counts below start with the requests of ScaleDeployment.
    ASSERT_TRUE(f.clearRequests());
    LogCapture quiet(log::Level::Info);
    Status st = ScaleDeployment(*k, c.replicas, ns, "busy");
    EXPECT_EQ(static_cast<bool>(st), c.scaled) << c.racingWrites << (st ? "" : ": " + st.error().message());
    if (!st) {
      // When the attempts run out, the caller gets the server's last conflict message as it is.
      EXPECT_EQ(st.error().message(),
                "Operation cannot be fulfilled on deployments.apps \"busy\": the object has been modified; "
                "please apply your changes to the latest version and try again");
    }
    EXPECT_EQ(count("PUT"), c.puts) << c.racingWrites;
    EXPECT_EQ(count("GET"), c.puts) << "one fresh read before each write";
    // Read only after the counts were checked, because this GET has the same path and could be
    // counted with them.
    if (c.scaled) EXPECT_EQ((*f.get(path))["spec"]["replicas"], c.replicas) << c.racingWrites;
  }
}

TEST_F(KubeOpsTest, GetsAndListsReturnTheServersAnswer) {
  ASSERT_TRUE(f.putObjects(
      json::array({object("apps/v1", "Deployment", ns, "d1"), object("apps/v1", "Deployment", ns, "d2"),
                   object("v1", "Service", ns, "svc")})));
  auto list = GetDeployments(*k, ns);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["kind"], "DeploymentList");
  EXPECT_EQ((*list)["items"].size(), 2u);
  auto nodes = GetNodes(*k);
  ASSERT_TRUE(nodes);
  // The node belongs to the fixture; no test puts it there.
  EXPECT_EQ((*nodes)["items"][0]["metadata"]["name"], "fixture-node");
  auto svc = GetService(*k, ns, "svc");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["metadata"]["name"], "svc");
  auto none = GetDeployment(*k, ns, "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "deployments.apps \"absent\" not found");
  // None of these kinds was put in the namespace, so this also checks that a list with nothing in
  // it counts as success.
  EXPECT_TRUE(GetJobs(*k, ns) && GetPods(*k, ns) && GetStatefulSets(*k, ns) && GetDaemonSets(*k, ns));
}

TEST_F(KubeOpsTest, HostPathVolumesAreTheDataPathsOncePerPathWithTheFirstVolumeName) {
  auto pod = [&](const std::string& name, json volumes) {
    json p = object("v1", "Pod", ns, name);
    p["spec"] = {{"containers", {{{"name", "c"}, {"image", "x"}}}}, {"volumes", volumes}};
    return p;
  };
  // The volumes cover the edge cases: a config map without a host path, a path outside /data, one
  // path used by two pods, a path that is a number, and a name that is a number.
  ASSERT_TRUE(
      f.putObjects(json::array({pod("p1", {{{"name", "pcap"}, {"hostPath", {{"path", "/data/pcap"}}}},
                                           {{"name", "config"}, {"configMap", {{"name", "x"}}}},
                                           {{"name", "logs"}, {"hostPath", {{"path", "/var/log"}}}},
                                           {{"name", "db"}, {"hostPath", {{"path", "/database"}}}}}),
                                pod("p2", {{{"name", "pcap-again"}, {"hostPath", {{"path", "/data/pcap"}}}},
                                           {{"name", "root"}, {"hostPath", {{"path", "/data"}}}}}),
                                pod("odd", {{{"name", "number"}, {"hostPath", {{"path", 7}}}},
                                            {{"name", 5}, {"hostPath", {{"path", "/data/unnamed"}}}}})})));
  // The third argument is compared as plain leading text, not by path component, so "/data" also
  // takes in "/database" but not "/var/log".
  auto found = FindHostPathVolumes(*k, ns, "/data");
  ASSERT_TRUE(found) << found.error().message();
  // /data/pcap keeps the name "pcap" from p1, not "pcap-again" from p2. The volume whose path is 7
  // is left out, while the one whose name is 5 stays with an empty name.
  HostPathMap expected = {
      {"/data/pcap", "pcap"}, {"/database", "db"}, {"/data", "root"}, {"/data/unnamed", ""}};
  EXPECT_EQ(*found, expected);

  ASSERT_TRUE(f.config(
      {{"fail",
        {{{"path_regex", "/namespaces/" + ns + "/pods$"}, {"status", 500}, {"message", "no pods today"}}}}}));
  // A failed pod list must come back as an error, since an empty map would read as "no data paths
  // in use".
  auto failed = FindHostPathVolumes(*k, ns, "/data");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to read pods from namespace: no pods today");
}

}  // namespace
}  // namespace sw::e2e
