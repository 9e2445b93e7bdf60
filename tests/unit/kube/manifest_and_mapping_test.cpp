// Reading manifest streams, discovery documents and the kind-to-resource mapping built from them.
#include <gtest/gtest.h>

#include "kube/discovery.h"
#include "kube/manifest_reader.h"
#include "kube/resource_ref.h"
#include "kube/rest_mapper.h"

namespace sw {
namespace {

using nlohmann::json;

struct Read {
  std::vector<json> docs;
  Status status;
};

Read readAll(std::string_view text) {
  Read r;
  r.status = readManifestDocuments(text, [&](json&& d) {
    r.docs.push_back(std::move(d));
    return true;
  });
  return r;
}

TEST(ManifestReader, YAMLDocumentsAndJSONObjectsComeOutInOrder) {
  Read yaml = readAll("a: 1\n---\n# nothing here\n---\nb: \"2\"\n");
  ASSERT_TRUE(yaml.status) << yaml.status.error().message();
  ASSERT_EQ(yaml.docs.size(), 3u);
  EXPECT_EQ(yaml.docs[0]["a"], 1);
  EXPECT_TRUE(yaml.docs[1].is_null());
  EXPECT_EQ(yaml.docs[2]["b"], "2");

  Read stream = readAll("\n  {\"a\": \"}{\\\"\", \"n\": [1, {\"x\": 2}]}{\"b\": 1}\n\n{\"c\": []}  \n");
  ASSERT_TRUE(stream.status) << stream.status.error().message();
  ASSERT_EQ(stream.docs.size(), 3u);
  EXPECT_EQ(stream.docs[0]["a"], "}{\"");
  EXPECT_EQ(stream.docs[0]["n"][1]["x"], 2);
  EXPECT_EQ(stream.docs[2]["c"], json::array());
}

TEST(ManifestReader, ScalarsAreTypedAsKubectlTypesThem) {
  Read r = readAll("defaultMode: 0644\nenabled: yes\nport: \"80\"\nratio: 1e3\n");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.docs[0].dump(), R"({"defaultMode":420,"enabled":true,"port":"80","ratio":1000})");
}

TEST(ManifestReader, AStreamThatTurnsUnreadableDeliversWhatCameBeforeThenTheFault) {
  struct Case {
    const char* what;
    std::string text;
    size_t delivered;
  } cases[] = {
      {"yaml", "a: 1\n---\nb: 2\n---\nc: [unclosed\n---\nd: 4\n", 2},
      {"json", "{\"a\": 1}\n{\"b\": 2}\n{\"c\": \n", 2},
      {"json then garbage", "{\"a\": 1} trailing", 1},
  };
  for (const auto& c : cases) {
    Read r = readAll(c.text);
    EXPECT_FALSE(r.status) << c.what;
    EXPECT_EQ(r.docs.size(), c.delivered) << c.what;
  }
}

TEST(ManifestReader, FalseFromTheCallbackStopsWithSuccess) {
  int seen = 0;
  Status st =
      readManifestDocuments("a: 1\n---\nb: 2\n---\nc: [unclosed\n", [&](json&&) { return ++seen < 1; });
  EXPECT_TRUE(st);
  EXPECT_EQ(seen, 1);
}

const char* kAggregated = R"({"kind":"APIGroupDiscoveryList","items":[
  {"metadata":{"name":"apps"},"versions":[{"version":"v1","resources":[
    {"resource":"deployments","responseKind":{"group":"apps","version":"v1","kind":"Deployment"},"scope":"Namespaced",
     "subresources":[{"subresource":"scale","responseKind":{"group":"autoscaling","version":"v1","kind":"Scale"}}]},
    {"resource":"controllerrevisions","responseKind":{"group":"apps","version":"v1","kind":"ControllerRevision"},"scope":"Namespaced"}]}]},
  {"metadata":{"name":"rbac.authorization.k8s.io"},"versions":[{"version":"v1","resources":[
    {"resource":"clusterroles","responseKind":{"group":"rbac.authorization.k8s.io","version":"v1","kind":"ClusterRole"},"scope":"Cluster"}]}]}
]})";

const char* kCoreList = R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
  {"name":"pods","namespaced":true,"kind":"Pod"},
  {"name":"pods/log","namespaced":true,"kind":"Pod"},
  {"name":"namespaces","namespaced":false,"kind":"Namespace"}]})";

TEST(Discovery, BothFormsGiveTheResourcesWithoutSubresources) {
  auto agg = parseAggregatedDiscovery(json::parse(kAggregated));
  ASSERT_EQ(agg.size(), 3u);
  EXPECT_EQ(agg[0].group, "apps");
  EXPECT_EQ(agg[0].resource, "deployments");
  EXPECT_EQ(agg[0].kind, "Deployment");
  EXPECT_TRUE(agg[0].namespaced);
  EXPECT_FALSE(agg[2].namespaced);

  auto core = parseResourceList(json::parse(kCoreList));
  ASSERT_EQ(core.size(), 2u);
  EXPECT_EQ(core[0].group, "");
  EXPECT_EQ(core[0].version, "v1");
  EXPECT_EQ(core[1].resource, "namespaces");
  EXPECT_FALSE(core[1].namespaced);
}

TEST(RestMapper, MapsGroupVersionKindExactly) {
  auto all = parseAggregatedDiscovery(json::parse(kAggregated));
  auto core = parseResourceList(json::parse(kCoreList));
  all.insert(all.end(), core.begin(), core.end());
  RestMapper m(all);
  auto d = m.mapping("apps", "v1", "Deployment");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path("web", "api"), "/apis/apps/v1/namespaces/web/deployments/api");
  auto role = m.mapping("rbac.authorization.k8s.io", "v1", "ClusterRole");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->path("ignored", "admin"), "/apis/rbac.authorization.k8s.io/v1/clusterroles/admin");
  auto pod = m.mapping("", "v1", "Pod");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->resource, "pods");

  struct Miss {
    std::string group, version, kind, error;
  } misses[] = {
      {"apps", "v1beta1", "Deployment", "no matches for kind \"Deployment\" in version \"apps/v1beta1\""},
      {"", "v1", "Widget", "no matches for kind \"Widget\" in version \"v1\""},
      {"apps", "v1", "deployment", "no matches for kind \"deployment\" in version \"apps/v1\""},
  };
  for (const auto& miss : misses) {
    auto r = m.mapping(miss.group, miss.version, miss.kind);
    ASSERT_FALSE(r) << miss.kind;
    EXPECT_EQ(r.error().message(), miss.error);
  }
}

TEST(ResourceRef, PathsEscapeNamesAndLeaveNamespacesOutOfClusterResources) {
  EXPECT_EQ(resources::pods.path("ns", "a b"), "/api/v1/namespaces/ns/pods/a%20b");
  EXPECT_EQ(resources::pods.path("ns"), "/api/v1/namespaces/ns/pods");
  EXPECT_EQ(resources::pods.path(""), "/api/v1/pods");
  EXPECT_EQ(resources::nodes.path("ns", "n1"), "/api/v1/nodes/n1");
  EXPECT_EQ(escapeURLComponent("sablewire/app=x y"), "sablewire%2Fapp%3Dx%20y");
}

}  // namespace
}  // namespace sw
