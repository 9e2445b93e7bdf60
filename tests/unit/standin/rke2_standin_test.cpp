// The stand-in answering as RKE2: its configuration with the cluster's tokens, and the restore of a
// snapshot the K3s stand-in saved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k3s/cluster_reset.h"
#include "k3s/node_config.h"
#include "k3s/server.h"

namespace sw::standin {
namespace {

// Answers as RKE2 for the test's length.
struct AsRKE2 {
  // The distribution is set outside this object, so it reaches later calls that take no
  // distribution argument. The destructor selects K3s outright rather than whatever was active
  // before, so nested use would not restore the outer choice.
  AsRKE2() { useDistribution(rke2Distribution()); }
  ~AsRKE2() { useDistribution(k3sDistribution()); }
};

TEST(RKE2StandinConfigTest, DefaultsAndTokens) {
  // Needs a name and must precede the parse: an unnamed temporary would switch back to K3s at the
  // end of its own statement.
  AsRKE2 rke2;
  auto cfg = parseServerConfig("token: from-file\ndata-dir: /srv/rke2\nenable-servicelb: true\n",
                               {"--cluster-reset", "--cluster-reset-restore-path=/snap", "--agent-token=a"},
                               serverFlags());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->dataDir, "/srv/rke2");
  // Neither the file text nor the arguments set this path or the registry path, so both come from
  // the RKE2 defaults.
  EXPECT_EQ(cfg->writeKubeconfig, "/etc/rancher/rke2/rke2.yaml");
  EXPECT_EQ(cfg->privateRegistry, "/etc/rancher/rke2/registries.yaml");
  EXPECT_EQ(cfg->token, "from-file");
  EXPECT_EQ(cfg->agentToken, "a");
  EXPECT_TRUE(cfg->clusterReset);
  EXPECT_EQ(cfg->clusterResetRestorePath, "/snap");
}

// Stores a digest of the token, not the token itself. The object with the higher version comes
// first, so taking the last one's version would give 4 instead of 17.
nlohmann::json snapshot(const std::string& token) {
  return {{"kind", "K3sStandinSnapshot"},
          {"tokenHash", tokenDigest(token)},
          {"objects",
           {{{"kind", "ConfigMap"}, {"metadata", {{"name", "a"}, {"resourceVersion", "17"}}}},
            {{"kind", "Namespace"}, {"metadata", {{"name", "b"}, {"resourceVersion", "4"}}}}}}};
}

TEST(RKE2StandinResetTest, RestoresTheObjectsWithTheSnapshotsToken) {
  // The supplied token ends in a newline that the hashed one lacks, so the restore succeeds only
  // if that difference is ignored.
  auto state = stateFromSnapshot(snapshot("K10abc::server:secret"), "K10abc::server:secret\n");
  ASSERT_TRUE(state) << state.error().message();
  // The objects hold "17" and "4" as strings, while the state's counter is the number 17, the
  // larger of the two.
  EXPECT_EQ((*state)["resourceVersion"], 17) << "later writes must not reuse a restored version";
  EXPECT_EQ((*state)["objects"].size(), 2u);
}

TEST(RKE2StandinResetTest, RefusesWhatItCannotRestore) {
  struct Case {
    nlohmann::json snapshot;
    std::string token;
    std::string error;
  };
  // An empty token gets its own message instead of the mismatch one. The last two cases supply a
  // token, so the snapshot's shape is what fails: an array, then an object with the right kind but
  // no hash or objects.
  const std::vector<Case> cases = {
      {snapshot("one"), "two", "bootstrap data already found and encrypted with different token"},
      {snapshot("one"), "", "--token is required when restoring from a snapshot"},
      {nlohmann::json::array(), "one", "snapshot is not an etcd snapshot of this cluster"},
      {{{"kind", "K3sStandinSnapshot"}}, "one", "snapshot is not an etcd snapshot of this cluster"},
  };
  for (const auto& c : cases) {
    auto state = stateFromSnapshot(c.snapshot, c.token);
    // Stops here on an unexpected success, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(state) << c.snapshot.dump();
    EXPECT_EQ(state.error().message(), c.error);
  }
}

}  // namespace
}  // namespace sw::standin
