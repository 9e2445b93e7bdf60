// Both bundle variants against the Kubernetes API stand-in: applied by our server-side apply, accepted by
// Debian's kubectl 1.20 in a server-side dry run, and stored exactly as kubectl's own apply stores them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/yaml.h"
#include "deploy/bundle.h"
#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/server_side_apply.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

std::string idOf(const json& o) {
  const json& m = o["metadata"];
  return o.value("kind", "") + "/" + m.value("namespace", "") + "/" + m.value("name", "");
}

// Mapping members whose value is null, removed at every depth. A real server stores none (`data: null`
// leaves a Secret without data); the stand-in keeps them when an apply creates the object and drops them
// when a later apply merges, and kubectl's first pass leaves the custom resources to its second.
void dropNulls(json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (it->is_null()) {
        it = j.erase(it);
      } else {
        dropNulls(*it);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) dropNulls(v);
  }
}

// Stored objects by kind/namespace/name, without what the server writes itself.
std::map<std::string, json> stored(KubeAPIFixture& f) {
  std::map<std::string, json> out;
  auto all = f.objects();
  EXPECT_TRUE(all) << (all ? "" : all.error().message());
  if (!all) return out;
  for (auto o : *all) {
    for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "generation"})
      o["metadata"].erase(k);
    o.erase("status");
    dropNulls(o);
    out[idOf(o)] = o;
  }
  return out;
}

class BundleOnTheAPIServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(SW_KUBECTL, X_OK), 0) << SW_KUBECTL << " is missing: the build fetches it with apt-get";
    dir = makeTempDir("bundle-apply");
    file = dir + "/bundle.yaml";
    ASSERT_TRUE(fs().writeFile(file, bundleVariant(GetParam()), 0644));
    auto docs = yaml::parseAll(bundleVariant(GetParam()), {.schema = yaml::Schema::Kubernetes});
    ASSERT_TRUE(docs);
    for (const auto& d : *docs) ids.push_back(idOf(d));
  }

  CommandOutput kubectl(const KubeAPIFixture& f, std::vector<std::string> args) {
    Command c;
    c.program = SW_KUBECTL;
    c.args = {"--kubeconfig", f.kubeconfig(), "--cache-dir", dir + "/cache-" + std::to_string(f.port()),
              "--request-timeout=60s"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    return runner().run(c);
  }

  std::string dir, file;
  std::vector<std::string> ids;
};

TEST_P(BundleOnTheAPIServer, AppliesCleanlyPassesKubectlsDryRunAndStoresWhatKubectlStores) {
  auto ours = KubeAPIFixture::start();
  ASSERT_TRUE(ours) << ours.error().message();
  std::shared_ptr<KubeAPIClient> k = (*ours)->client();
  ASSERT_TRUE(k);
  // Definitions are established and listed at once here: under the test clock the waits for them take no
  // real time.
  ASSERT_TRUE((*ours)->config({{"establish_after", 0}, {"discovery_lag", 0}}));
  {
    ScopedFakeClock clock;
    LogCapture quiet(log::Level::Warning);
    Status st = ApplyManifest(*k, std::string(bundleVariant(GetParam())));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(quiet.text(), "") << "no document needed a retry";
  }
  auto before = stored(**ours);
  for (const auto& id : ids) EXPECT_TRUE(before.count(id)) << "not stored: " << id;

  // kubectl checks each kind's PATCH for the dryRun parameter, then sends dryRun=All; nothing may change.
  ASSERT_TRUE((*ours)->clearRequests());
  CommandOutput dry = kubectl(**ours, {"apply", "--server-side", "--dry-run=server", "-f", file});
  ASSERT_TRUE(dry.status) << dry.err << dry.out;
  size_t accepted = 0;
  for (size_t at = dry.out.find("serverside-applied (server dry run)"); at != std::string::npos;
       at = dry.out.find("serverside-applied (server dry run)", at + 1))
    ++accepted;
  EXPECT_EQ(accepted, ids.size()) << dry.out;
  auto requests = (*ours)->requests();
  ASSERT_TRUE(requests);
  size_t patches = 0;
  for (const auto& r : *requests) {
    if (r["method"] != "PATCH") continue;
    ++patches;
    EXPECT_EQ(r["query"].value("dryRun", ""), "All") << r["path"];
  }
  EXPECT_EQ(patches, ids.size());
  auto afterDryRun = stored(**ours);
  for (const auto& id : ids)
    EXPECT_EQ(afterDryRun[id].dump(), before[id].dump()) << "a dry run stores nothing: " << id;

  // kubectl's own apply on a second server: the same objects with the same values, numbers and booleans
  // typed alike. kubectl maps every document before it applies any, so the custom resources land on a
  // second pass once their definitions exist.
  auto theirs = KubeAPIFixture::start();
  ASSERT_TRUE(theirs) << theirs.error().message();
  ASSERT_TRUE((*theirs)->config({{"establish_after", 0}}));
  (void)kubectl(**theirs, {"apply", "--server-side", "-f", file});
  CommandOutput applied = kubectl(**theirs, {"apply", "--server-side", "-f", file});
  ASSERT_TRUE(applied.status) << applied.err;
  auto theirObjects = stored(**theirs);
  for (const auto& id : ids) {
    ASSERT_TRUE(theirObjects.count(id)) << id;
    EXPECT_EQ(before[id].dump(), theirObjects[id].dump()) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, BundleOnTheAPIServer, ::testing::Values("k3s", "rke2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sw::e2e
