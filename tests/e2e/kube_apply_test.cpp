// Manifest application against the loopback API server: order, mapping, retries and the fatal cases.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/kube_api_fixture.h"
#include "kube/kube_api_client.h"
#include "kube/resource_ref.h"
#include "kube/server_side_apply.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

// Feeds YAML and JSON manifests to ApplyManifest against a KubeAPIFixture server and checks the
// outcome from several sides: objects read back through the fixture, its record of requests, the
// returned error and the captured log. Switches set with f.config make the server slow or failing,
// and the test fixture resets them and clears the record around each test. Names come from
// uniqueName because the tests share one server. Where retries or time limits matter, a fake clock
// takes over the pauses. The last test starts a server of its own, since it has to stop it.
std::string crdFor(const std::string& group, const std::string& plural, const std::string& kind) {
  // Doubled braces come out as single ones, while {group} and the like are filled in. Kubernetes
  // requires the name to be plural, a dot and the group, such as widgets.example.com. The open
  // schema lets test objects carry fields like spec.size without declaring them.
  return fmt::format(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: {plural}.{group}
spec:
  group: {group}
  names: {{plural: {plural}, singular: {singular}, kind: {kind}}}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {{openAPIV3Schema: {{type: object, x-kubernetes-preserve-unknown-fields: true}}}}
)",
                     fmt::arg("group", group), fmt::arg("plural", plural), fmt::arg("kind", kind),
                     fmt::arg("singular", kind == "Widget" ? "widget" : plural));
}

// Requests of the record whose path contains `part`.
std::vector<json> requestsMatching(KubeAPIFixture& f, const std::string& part,
                                   const std::string& method = "") {
  // Keeps the order of the record, which callers rely on when they take the first or last match.
  // An empty method matches every method.
  std::vector<json> out;
  auto all = f.requests();
  // A record that cannot be read fails the test here, and the caller gets an empty list in place
  // of a crash.
  EXPECT_TRUE(all) << (all ? "" : all.error().message());
  if (!all) return out;
  for (const auto& r : *all) {
    // A substring test: "/apis/g/v1" also matches objects below that version. Callers that count
    // reads of the version itself compare the whole path afterwards.
    if (r["path"].get<std::string>().find(part) == std::string::npos) continue;
    if (!method.empty() && r["method"] != method) continue;
    out.push_back(r);
  }
  return out;
}

// Tells discovery paths from object paths by their shape. /api and /apis match as they are, and
// /api/v1 only at its exact length of 7. Under /apis/ up to three slashes are allowed:
// /apis/apps/v1 has three and counts, while /apis/storage.k8s.io/v1/storageclasses has four and
// does not.
bool isDiscovery(const std::string& path) {
  return path == "/api" || path == "/apis" || (path.rfind("/api/v1", 0) == 0 && path.size() == 7) ||
         (path.rfind("/apis/", 0) == 0 && std::count(path.begin(), path.end(), '/') <= 3);
}

int discoveryRequests(KubeAPIFixture& f) {
  auto all = f.requests();
  int n = 0;
  if (all) {
    // The condition adds 1 or 0. An unreadable record gives 0, which fails the caller's comparison
    // with a positive count.
    for (const auto& r : *all) n += r["method"] == "GET" && isDiscovery(r["path"].get<std::string>());
  }
  return n;
}

// Gives each test a client and the shared server in its default state. Tests change the server
// only through f.config, which is undone here.
class KubeApplyTest : public ::testing::Test {
 protected:
  // Resetting here too covers switches left by a user of the shared server that did not restore
  // them. With the record cleared, a test can compare exact request counts. A failed ASSERT in
  // SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(f.resetConfig());
    ASSERT_TRUE(f.clearRequests());
    k = f.client();
    ASSERT_TRUE(k);
  }
  void TearDown() override { EXPECT_TRUE(f.resetConfig()); }

  // A reference to the one shared server, so its lifetime does not depend on this test object.
  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::shared_ptr<KubeAPIClient> k;
};

TEST_F(KubeApplyTest, CustomResourcesFollowTheirDefinitionAndObjectsLandWhereTheyBelong) {
  // Discovery lists the new group as soon as it is served here: one refresh is enough.
  ASSERT_TRUE(f.config({{"discovery_lag", 0}}));
  std::string group = uniqueName("apply") + ".example.com";
  std::string ns = uniqueName("apply-ns");
  // The order matters: the Widget needs both the definition and the namespace that come before it.
  // The ConfigMap names no namespace, and the ClusterRole names one that must be ignored, so the
  // two opposite cases of namespace handling are covered.
  std::string manifest =
      crdFor(group, "widgets", "Widget") + "---\n" +
      fmt::format("apiVersion: v1\nkind: Namespace\nmetadata:\n  name: {}\n", ns) +
      "---\n# only a comment: an empty document\n---\n" +
      fmt::format(
          "apiVersion: {}/v1\nkind: Widget\nmetadata:\n  name: w1\n  namespace: {}\nspec:\n  size: 3\n",
          group, ns) +
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + ns +
      "-defaulted\ndata:\n  port: \"80\"\n---\n"
      "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: " +
      ns + "-role\n  namespace: ignored-for-cluster-kinds\nrules: []\n";
  Status st = ApplyManifest(*k, manifest);
  ASSERT_TRUE(st) << st.error().message();

  auto widget = f.get(fmt::format("/apis/{}/v1/namespaces/{}/widgets/w1", group, ns));
  ASSERT_TRUE(widget) << widget.error().message();
  EXPECT_EQ((*widget)["spec"]["size"], 3);
  auto cm = f.get("/api/v1/namespaces/default/configmaps/" + ns + "-defaulted");
  ASSERT_TRUE(cm) << "a namespaced object without namespace lands in default: " << cm.error().message();
  EXPECT_EQ((*cm)["data"]["port"], "80") << "a quoted number stays text";
  EXPECT_TRUE(f.get("/apis/rbac.authorization.k8s.io/v1/clusterroles/" + ns + "-role"));

  // Every apply is a forced server-side apply under our field manager, with a JSON body.
  auto patches = requestsMatching(f, "/configmaps/" + ns + "-defaulted", "PATCH");
  ASSERT_EQ(patches.size(), 1u);
  // The content type says YAML although the body is JSON. That works because JSON can be read as
  // YAML.
  EXPECT_EQ(patches[0]["headers"]["Content-Type"], "application/apply-patch+yaml");
  EXPECT_EQ(patches[0]["query"]["fieldManager"], "application/apply-patch");
  EXPECT_EQ(patches[0]["query"]["force"], "true");
  // The default namespace must be written into the object itself as well as into the path.
  json body = json::parse(patches[0]["body"].get<std::string>());
  EXPECT_EQ(body["metadata"]["namespace"], "default");
  // The cluster role was addressed cluster-wide despite the namespace in its document.
  auto rolePatch = requestsMatching(f, "/clusterroles/" + ns + "-role", "PATCH");
  ASSERT_EQ(rolePatch.size(), 1u);
  EXPECT_EQ(rolePatch[0]["path"], "/apis/rbac.authorization.k8s.io/v1/clusterroles/" + ns + "-role");

  // Full discovery once (aggregated: two requests), then only the new group's version after the CRD.
  EXPECT_EQ(discoveryRequests(f), 3);
  auto refreshes = requestsMatching(f, "/apis/" + group + "/v1", "GET");
  EXPECT_EQ(std::count_if(refreshes.begin(), refreshes.end(),
                          [&](const json& r) { return r["path"] == "/apis/" + group + "/v1"; }),
            1);
}

// On a real server discovery fills a new group version a moment after the definition is established
// (404 until then): the group version is read again until it lists the kind.
TEST_F(KubeApplyTest, DiscoveryThatTrailsTheEstablishedDefinitionIsReadAgainUntilItListsTheKind) {
  // The lag is longer than the time to become established, so the first read of the group version
  // comes too early. No fake clock is installed here, so the waits are real.
  ASSERT_TRUE(f.config({{"establish_after", 0.2}, {"discovery_lag", 1.0}}));
  std::string group = uniqueName("lag") + ".example.com";
  std::string widget = fmt::format("apiVersion: {}/v1\nkind: Widget\nmetadata:\n  name: w\n", group);
  // The message about waiting is logged at trace level, and a higher level would hide it.
  LogCapture logs(log::Level::Trace);
  Status st = ApplyManifest(*k, crdFor(group, "widgets", "Widget") + "---\n" + widget);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(f.get(fmt::format("/apis/{}/v1/namespaces/default/widgets/w", group)));
  auto refreshes = requestsMatching(f, "/apis/" + group + "/v1", "GET");
  auto exact = std::count_if(refreshes.begin(), refreshes.end(),
                             [&](const json& r) { return r["path"] == "/apis/" + group + "/v1"; });
  // A lower bound, because the number of rereads depends on real time.
  EXPECT_GE(exact, 2) << "a 404 first, the list later";
  EXPECT_NE(logs.text().find("TRACE discovery does not list Widget in " + group + "/v1 yet"),
            std::string::npos)
      << logs.text();
}

// A real server serves a definition's resources only once it is established, a moment after the apply.
TEST_F(KubeApplyTest, CustomResourcesWaitUntilTheirDefinitionIsEstablished) {
  ASSERT_TRUE(f.config({{"establish_after", 1.0}}));
  std::string group = uniqueName("late") + ".example.com";
  std::string widget = fmt::format("apiVersion: {}/v1\nkind: Widget\nmetadata:\n  name: w\n", group);
  Status st = ApplyManifest(*k, crdFor(group, "widgets", "Widget") + "---\n" + widget);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(f.get(fmt::format("/apis/{}/v1/namespaces/default/widgets/w", group)));
  // Read until established, and only then the group's discovery, once.
  auto reads = requestsMatching(f, "/customresourcedefinitions/widgets." + group, "GET");
  // At least two reads: one that finds the definition not yet established and a later one that
  // does.
  EXPECT_GE(reads.size(), 2u);
  auto refreshes = requestsMatching(f, "/apis/" + group + "/v1", "GET");
  ASSERT_FALSE(refreshes.empty());
  EXPECT_EQ(refreshes[0]["path"], "/apis/" + group + "/v1");
  // Compares the time of the first discovery read with that of the last read of the definition,
  // which proves the order: discovery starts only after the waiting is over.
  EXPECT_GT(refreshes[0]["time"].get<double>(), reads.back()["time"].get<double>());

  // A definition that never becomes established is a fatal error at its limit, not a hang.
  ScopedFakeClock fake;
  ASSERT_TRUE(f.config({{"establish_after", -1}}));
  // A new group is needed, as the definition above is already established.
  std::string never = uniqueName("never") + ".example.com";
  st = ApplyManifest(*k, crdFor(never, "widgets", "Widget") + "---\n" +
                             fmt::format("apiVersion: {}/v1\nkind: Widget\nmetadata:\n  name: w\n", never));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().fatal());
  EXPECT_EQ(st.error().message(),
            "customresourcedefinition widgets." + never + " is not established after 60s");
}

TEST_F(KubeApplyTest, DefinitionsCostOneDiscoveryReadPerGroupVersionThatLaterDocumentsUse) {
  // Discovery that lists a new group as soon as it is served: what a definition costs at the least.
  ASSERT_TRUE(f.config({{"discovery_lag", 0}}));
  std::string group = uniqueName("shared") + ".example.com";
  std::string unused = uniqueName("unused") + ".example.com";
  // Three definitions in two groups, then one object of each kind from the shared group and two
  // StorageClasses. No document uses the third definition's group.
  std::string manifest =
      crdFor(group, "widgets", "Widget") + "---\n" + crdFor(group, "gadgets", "Gadget") + "---\n" +
      crdFor(unused, "widgets", "Widget") + "---\n" +
      fmt::format(
          "apiVersion: {0}/v1\nkind: Widget\nmetadata:\n  name: w\n---\n"
          "apiVersion: {0}/v1\nkind: Gadget\nmetadata:\n  name: g\n",
          group) +
      "---\napiVersion: storage.k8s.io/v1\nkind: StorageClass\nmetadata:\n  name: " + group +
      "\nprovisioner: rancher.io/local-path\n---\n"
      "apiVersion: storage.k8s.io/v1\nkind: StorageClass\nmetadata:\n  name: " +
      group +
      "-b\n"
      "provisioner: rancher.io/local-path\n";
  Status st = ApplyManifest(*k, manifest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(f.get(fmt::format("/apis/{}/v1/namespaces/default/gadgets/g", group)));
  std::vector<std::string> discovery;
  auto all = f.requests();
  ASSERT_TRUE(all);
  for (const auto& r : *all) {
    std::string path = r["path"];
    if (r["method"] == "GET" && isDiscovery(path)) discovery.push_back(path);
  }
  // The whole list is compared, order included. Two definitions in the shared group cost one read,
  // the unused group costs none, and the two StorageClass documents share one read of
  // storage.k8s.io/v1.
  EXPECT_EQ(discovery,
            (std::vector<std::string>{"/api", "/apis", "/apis/" + group + "/v1", "/apis/storage.k8s.io/v1"}));
}

TEST_F(KubeApplyTest, ReapplyingAnUnchangedManifestSucceedsAndChangesNothing) {
  std::string ns = uniqueName("reapply");
  std::string manifest = fmt::format(
      "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: {0}\n---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: {0}\n"
      "spec:\n  replicas: 2\n  selector:\n    matchLabels: {{app: web}}\n"
      "  template:\n    metadata:\n      labels: {{app: web}}\n    spec:\n      containers:\n      - name: "
      "web\n        image: nginx\n",
      ns);
  // The same text is applied twice with the same client, so any difference between the two reads
  // comes from the second apply or from the server.
  ASSERT_TRUE(ApplyManifest(*k, manifest));
  ASSERT_TRUE(f.settle());  // the controller's status write is a change of its own
  auto before = f.get("/apis/apps/v1/namespaces/" + ns + "/deployments/web");
  ASSERT_TRUE(before);
  Status again = ApplyManifest(*k, manifest);
  ASSERT_TRUE(again) << again.error().message();
  auto after = f.get("/apis/apps/v1/namespaces/" + ns + "/deployments/web");
  ASSERT_TRUE(after);
  // The API server gives an object a new resourceVersion on every stored change, so equal values
  // show that the second apply wrote nothing. The generation would show a change to the spec.
  EXPECT_EQ((*after)["metadata"]["resourceVersion"], (*before)["metadata"]["resourceVersion"]);
  EXPECT_EQ((*after)["metadata"]["generation"], (*before)["metadata"]["generation"]);
}

TEST_F(KubeApplyTest, AJSONStreamIsReadObjectByObject) {
  std::string name = uniqueName("json");
  // The input starts with spaces and has only a line break between the objects, no "---". The
  // value "}{" tests the splitting: a reader that counted braces without regard to strings would
  // end the first object inside it.
  std::string manifest = fmt::format(
      "  "
      "{{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"metadata\":{{\"name\":\"{0}-a\"}},\"data\":{{\"x\":"
      "\"}}{{\"}}}}\n"
      "{{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"metadata\":{{\"name\":\"{0}-b\"}}}}",
      name);
  Status st = ApplyManifest(*k, manifest);
  ASSERT_TRUE(st) << st.error().message();
  auto a = f.get("/api/v1/namespaces/default/configmaps/" + name + "-a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["data"]["x"], "}{");
  EXPECT_TRUE(f.get("/api/v1/namespaces/default/configmaps/" + name + "-b"));
}

TEST_F(KubeApplyTest, AStreamThatTurnsUnreadableCountsAsEndedAfterTheDocumentsBeforeIt) {
  std::string name = uniqueName("broken");
  // The third document opens a list with "[" and never closes it. After such an error the reader
  // cannot tell where the next document starts, so the fourth is lost although it is valid by
  // itself.
  std::string manifest = fmt::format(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {0}-first\n---\n"
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {0}-second\n---\n"
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: [unclosed\n---\n"
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {0}-after\n",
      name);
  Status st = ApplyManifest(*k, manifest);
  // The result is success, so a caller cannot learn from the status that part of the manifest was
  // left out.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(f.get("/api/v1/namespaces/default/configmaps/" + name + "-first"));
  EXPECT_TRUE(f.get("/api/v1/namespaces/default/configmaps/" + name + "-second"));
  auto after = f.get("/api/v1/namespaces/default/configmaps/" + name + "-after");
  ASSERT_FALSE(after);
  // Asks for "not found" in particular, so that a read that failed for another reason does not
  // pass as an absent object.
  EXPECT_TRUE(after.error().isNotFound());
}

TEST_F(KubeApplyTest, AnEmptyManifestAppliesNothingButAsksDiscoveryFirst) {
  ASSERT_TRUE(ApplyManifest(*k, ""));
  auto all = f.requests();
  ASSERT_TRUE(all);
  // Exactly the two aggregated discovery reads, and no request for any object.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["path"], "/api");
  EXPECT_EQ((*all)[1]["path"], "/apis");
}

TEST_F(KubeApplyTest, DocumentsThatCannotBeMappedAreFatalAfterTheEarlierOnesWereApplied) {
  // The label names the case in failure messages. The bad document is placed second in the stream,
  // and the expected text must match the error in full.
  struct Case {
    const char* what;
    std::string badDocument;
    std::string expected;
  };
  // Documents are counted from 1, hence "document 2". The last case uses a group that the server
  // knows with a version it does not, which must be reported like an unknown group.
  std::vector<Case> cases = {
      {"no kind", "apiVersion: v1\nmetadata:\n  name: nokind\n", "Object 'Kind' is missing in document 2"},
      {"unknown kind", "apiVersion: example.com/v1\nkind: Gadget\nmetadata:\n  name: g\n",
       "no matches for kind \"Gadget\" in version \"example.com/v1\""},
      {"kind in a version the server lacks",
       "apiVersion: apps/v1beta9\nkind: Deployment\nmetadata:\n  name: d\n",
       "no matches for kind \"Deployment\" in version \"apps/v1beta9\""},
  };
  for (const auto& c : cases) {
    // A new name per case, so the ConfigMap found below was created by this round and not by an
    // earlier one.
    std::string name = uniqueName("fatal");
    std::string manifest = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n---\n" +
                           c.badDocument +
                           "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "-later\n";
    Status st = ApplyManifest(*k, manifest);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().fatal()) << c.what;
    EXPECT_EQ(st.error().message(), c.expected) << c.what;
    EXPECT_TRUE(f.get("/api/v1/namespaces/default/configmaps/" + name)) << c.what;
    // The document after the bad one must not be applied: a fatal error ends the stream, while
    // what came before stays on the server.
    EXPECT_FALSE(f.get("/api/v1/namespaces/default/configmaps/" + name + "-later")) << c.what;
  }
}

TEST_F(KubeApplyTest, DiscoveryFailureIsFatal) {
  // The pattern is anchored at both ends, so /api still answers and only the second discovery read
  // fails. The server's message comes back unchanged, with no prefix.
  ASSERT_TRUE(
      f.config({{"fail", {{{"path_regex", "^/apis$"}, {"status", 503}, {"message", "discovery is down"}}}}}));
  Status st = ApplyManifest(*k, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: never\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().fatal());
  EXPECT_EQ(st.error().message(), "discovery is down");

  // The read after a definition is fatal too; the definition itself stays applied.
  ASSERT_TRUE(f.resetConfig());
  std::string group = uniqueName("refresh") + ".example.com";
  // The $ limits the failure to the version's own path, and GET leaves writes alone. The
  // definition can therefore be applied and become established before the error appears.
  ASSERT_TRUE(f.config({{"fail",
                         {{{"method", "GET"},
                           {"path_regex", "^/apis/" + group + "/v1$"},
                           {"status", 503},
                           {"message", "group is down"}}}}}));
  st = ApplyManifest(*k, crdFor(group, "widgets", "Widget") + "---\n" +
                             fmt::format("apiVersion: {}/v1\nkind: Widget\nmetadata:\n  name: w\n", group));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().fatal());
  EXPECT_EQ(st.error().message(), "group is down");
  EXPECT_TRUE(f.get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets." + group));
}

TEST_F(KubeApplyTest, LegacyDiscoveryServesTheSameMappingAndTheRefreshAfterADefinition) {
  // The client has to learn the same kinds from the older, separate discovery documents. Gizmo
  // then maps to the plural gizmos, which the final read uses in its path.
  ASSERT_TRUE(f.config({{"aggregated_discovery", false}}));
  std::string group = uniqueName("legacy") + ".example.com";
  std::string manifest = crdFor(group, "gizmos", "Gizmo") + "---\n" +
                         fmt::format("apiVersion: {}/v1\nkind: Gizmo\nmetadata:\n  name: g1\n", group);
  Status st = ApplyManifest(*k, manifest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(f.get(fmt::format("/apis/{}/v1/namespaces/default/gizmos/g1", group)));
}

TEST_F(KubeApplyTest, TheIngressWebhookRefusalIsRetriedQuietlyOtherFailuresLoudly) {
  // The switches tell the server how to refuse, and quiet says whether the refusals should be
  // logged at trace level only or as warnings.
  struct Case {
    const char* what;
    json switches;
    bool quiet;
  };
  std::string quietName = uniqueName("ing");
  std::string loudName = uniqueName("ing");
  // Both cases refuse three times and then let the apply through. Only the source differs: the
  // admission webhook in the first, a plain status 500 on the PATCH in the second.
  std::vector<Case> cases = {
      {"webhook", {{"webhook_reject", {{"kind", "Ingress"}, {"name", quietName}, {"count", 3}}}}, true},
      {"other",
       {{"fail",
         {{{"method", "PATCH"}, {"path_regex", "/ingresses/" + loudName}, {"status", 500}, {"count", 3}}}}},
       false},
  };
  for (const auto& c : cases) {
    std::string name = c.quiet ? quietName : loudName;
    // Takes away the refusals of the previous case before setting new ones.
    ASSERT_TRUE(f.resetConfig());
    ASSERT_TRUE(f.config(c.switches));
    // Created inside the loop, so slept() starts at zero for each case, and the log likewise holds
    // only this case's lines.
    ScopedFakeClock clock;
    LogCapture logs(log::Level::Trace);
    Status st =
        ApplyManifest(*k, "apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata:\n  name: " + name +
                              "\nspec:\n  rules: []\n");
    std::string text = logs.text();
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    // Three refusals with a pause of 1000 ms after each make 3000. The fourth attempt succeeds and
    // adds no pause.
    EXPECT_EQ(clock.clock().slept(), Duration(3000)) << c.what << ": a one-second pause after each refusal";
    for (int attempt = 0; attempt < 3; ++attempt) {
      // WARN is padded to the five letters of TRACE, so with the format's own space two spaces
      // stand before the number. The log counts attempts from 0, unlike the combined error, which
      // counts from 1.
      std::string level = c.quiet ? "TRACE" : "WARN ";
      EXPECT_NE(text.find(fmt::format("{} #{}: ", level, attempt)), std::string::npos) << c.what << "\n"
                                                                                       << text;
    }
    // #3 would be the fourth attempt, which succeeded and so must leave no line.
    EXPECT_EQ(text.find("#3: "), std::string::npos) << c.what;
    if (c.quiet) {
      EXPECT_EQ(text.find("WARN "), std::string::npos) << text;
      // A quiet retry still records its reason: the webhook's name has to be in the trace output.
      EXPECT_NE(text.find("validate.nginx.ingress.kubernetes.io"), std::string::npos);
    }
    EXPECT_TRUE(f.get("/apis/networking.k8s.io/v1/namespaces/default/ingresses/" + name)) << c.what;
  }
}

TEST_F(KubeApplyTest, ExhaustedRetriesReturnTheCombinedErrorAndStopTheStream) {
  std::string name = uniqueName("exhausted");
  // No count is given, so the failure lasts for every attempt. The $ keeps the rule off the
  // "-next" ConfigMap, whose absence must come from the stream having stopped.
  ASSERT_TRUE(f.config({{"fail",
                         {{{"method", "PATCH"},
                           {"path_regex", "/configmaps/" + name + "$"},
                           {"status", 500},
                           {"message", "no room"}}}}}));
  ScopedFakeClock clock;
  LogCapture logs(log::Level::Warning);
  Status st =
      ApplyManifest(*k, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name +
                            "\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "-next\n");
  ASSERT_FALSE(st);
  // Unlike a failed mapping or failed discovery, exhausted retries are not marked fatal.
  EXPECT_FALSE(st.error().fatal());
  std::string expected = "error creating ConfigMap/" + name + ": All attempts fail:";
  // Builds the full text, one line per attempt from #1 to #300, so a dropped, repeated or
  // misnumbered line fails the comparison.
  for (int i = 1; i <= 300; ++i) expected += fmt::format("\n#{}: no room", i);
  EXPECT_EQ(st.error().message(), expected);
  // 300 attempts have 299 pauses of one second between them: there is none after the last.
  EXPECT_EQ(clock.clock().slept(), Duration(299 * 1000));
  // Counted from 0, #299 is the 300th and last attempt, so the final failure is logged too,
  // although no retry follows it.
  EXPECT_NE(logs.text().find("WARN  #299: no room"), std::string::npos);
  EXPECT_FALSE(f.get("/api/v1/namespaces/default/configmaps/" + name + "-next"));
}

// An object the server cannot make typed (a repeated key of a keyed list) is refused on every attempt
// with the server's own text, which the combined error carries.
TEST_F(KubeApplyTest, AnObjectTheServerCannotTypeIsReportedWithTheServersText) {
  std::string name = uniqueName("untyped");
  // The refusal will not go away, yet it is retried like other failures. Without the fake clock
  // the test would sit through every pause.
  ScopedFakeClock clock;
  LogCapture logs(log::Level::Warning);
  // The env list is keyed by name, and the two entries called A share a key. That makes the list
  // ambiguous for a merge, so the object is refused as a whole.
  Status st = ApplyManifest(
      *k, "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name +
              "\nspec:\n  selector: {matchLabels: {app: x}}\n  template:\n    metadata: {labels: {app: x}}\n"
              "    spec:\n      containers:\n      - name: web\n        image: nginx\n"
              "        env: [{name: A, value: '1'}, {name: A, value: '2'}]\n");
  ASSERT_FALSE(st);
  std::string text =
      "failed to create typed patch object (default/" + name +
      "; apps/v1, Kind=Deployment): .spec.template.spec.containers[name=\"web\"].env: duplicate "
      "entries for key [name=\"A\"]";
  std::string expected = "error creating Deployment/" + name + ": All attempts fail:";
  // Uses the shared constant, so the expected text follows a change in the number of attempts.
  for (int i = 1; i <= kApplyAttempts; ++i) expected += fmt::format("\n#{}: {}", i, text);
  EXPECT_EQ(st.error().message(), expected);
  EXPECT_FALSE(f.get("/apis/apps/v1/namespaces/default/deployments/" + name));
}

// Another field manager's entries in the lists the tool applies (an env variable, a port, a container)
// stay through the tool's re-apply: keyed lists merge entry by entry.
TEST_F(KubeApplyTest, AnotherManagersListEntriesSurviveTheReapply) {
  std::string name = uniqueName("shared-lists");
  std::string manifest =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name +
      "\nspec:\n  selector: {matchLabels: {app: x}}\n  template:\n    metadata: {labels: {app: "
      "x}}\n    spec:\n      containers:\n      - name: web\n        image: nginx\n"
      "        env: [{name: A, value: '1'}]\n        ports: [{containerPort: 80}]\n";
  ASSERT_TRUE(ApplyManifest(*k, manifest));
  // Applied by a second manager, "operator". It names only entries of its own beside the keys
  // needed to find the container: env B, the UDP port and the container "side". It repeats no
  // value set by the first manifest.
  json other = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"namespace":"default"},
      "spec":{"template":{"spec":{"containers":[{"name":"web","env":[{"name":"B","value":"2"}],
      "ports":[{"containerPort":80,"protocol":"UDP"}]},{"name":"side","image":"pause"}]}}}})");
  other["metadata"]["name"] = name;
  auto r =
      k->dynamicClient().apply(resources::deployments, "default", name, other.dump(), {"operator", false});
  ASSERT_TRUE(r) << r.error().message();
  // The same manifest again, which mentions none of the operator's entries. Leaving them out must
  // not remove them, since this manager never owned them.
  ASSERT_TRUE(ApplyManifest(*k, manifest));
  auto got = f.get("/apis/apps/v1/namespaces/default/deployments/" + name);
  ASSERT_TRUE(got);
  json containers = (*got)["spec"]["template"]["spec"]["containers"];
  // Port 80 appears twice because ports are keyed by number and protocol together, and an entry
  // without a protocol counts as TCP. The first manager's entries come first in each list, and the
  // comparison includes that order.
  json want =
      json::parse(R"([{"name":"web","image":"nginx","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],
      "ports":[{"containerPort":80},{"containerPort":80,"protocol":"UDP"}]},{"name":"side","image":"pause"}])");
  EXPECT_EQ(containers, want) << containers.dump();
}

// A clock whose first pause takes the server away: every later attempt meets a closed port.
class ServerGoesAwayClock : public FakeClock {
 public:
  // Keeps only a reference, so the server object must outlive the clock.
  explicit ServerGoesAwayClock(KubeAPIFixture& f) : f_(f) {}
  void sleep(Duration d) override {
    // exchange returns the earlier value, so stop() runs on the first pause only. It runs before
    // the pause is counted, so the next attempt already finds the port closed.
    if (!gone_.exchange(true)) f_.stop();
    FakeClock::sleep(d);
  }

 private:
  KubeAPIFixture& f_;
  std::atomic<bool> gone_{false};
};

TEST(KubeApplyUnreachable, AnUnreachableServerIsRetriedWithinTheBudgetThenReported) {
  // A server of its own: stopping the shared one would break the tests that run after this.
  auto f = KubeAPIFixture::start();
  ASSERT_TRUE(f) << f.error().message();
  std::shared_ptr<KubeAPIClient> k = (*f)->client();
  ASSERT_TRUE(k);
  // One answer with status 500 is needed to bring about the first pause, since it is the pause
  // that stops the server.
  ASSERT_TRUE(
      (*f)->config({{"fail", {{{"method", "PATCH"}, {"status", 500}, {"message", "busy"}, {"count", 1}}}}}));
  ServerGoesAwayClock clock(**f);
  Clock* previous = setClock(&clock);
  LogCapture logs(log::Level::Info);
  Status st = ApplyManifest(*k, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: lost\n");
  // Put back before the first check that could leave the test, because the clock is a local object
  // and must not stay installed after it is gone.
  setClock(previous);
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  // rfind with position 0 tests only the beginning. Attempt #1 carries the server's answer, and #2
  // carries the request that got no connection, with the slash of the field manager written as
  // %2F. The system's reason after the colon is left out of the comparison.
  EXPECT_EQ(text.rfind("error creating ConfigMap/lost: All attempts fail:\n#1: busy\n#2: Patch \"" +
                           (*f)->server() +
                           "/api/v1/namespaces/default/configmaps/"
                           "lost?fieldManager=application%2Fapply-patch&force=true\": ",
                       0),
            0u)
      << text.substr(0, 400);
  // The lost connection uses the same budget of 300 attempts as an error answer would.
  EXPECT_NE(text.find("\n#300: Patch "), std::string::npos);

  // Discovery against a server that is gone is fatal.
  Status again = ApplyManifest(*k, "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().fatal());
  EXPECT_EQ(again.error().message().rfind("Get \"" + (*f)->server() + "/api\": ", 0), 0u)
      << again.error().message();
}

}  // namespace
}  // namespace sw::e2e
