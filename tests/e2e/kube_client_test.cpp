// The cluster clients' transport against the loopback API server: TLS trust, identity, limits, sharing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/filesystem.h"
#include "base/yaml.h"
#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/client_factory.h"
#include "kube/host_path_volumes.h"
#include "kube/resource_ops.h"
#include "kube/waits.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

// A copy of the fixture's kubeconfig with `edit` applied to its one cluster and one user.
std::string editedKubeconfig(KubeAPIFixture& f, const std::function<void(json& cluster, json& user)>& edit) {
  auto doc = yaml::parseFirst(readText(f.kubeconfig()));
  EXPECT_TRUE(doc);
  json k = *doc;
  edit(k["clusters"][0]["cluster"], k["users"][0]["user"]);
  std::string path = makeTempDir("kubeconfig") + "/config.yaml";
  writeText(path, yaml::emit(k, yaml::EmitOptions{2}), 0600);
  return path;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

Result<json> listNamespaces(const std::string& kubeconfig) {
  auto client = NewKubeAPIClient(kubeconfig);
  if (!client) return fail(client.error());
  return (*client)->clientset().list(resources::namespaces, "");
}

TEST(KubeClientTLS, TheServerIsTrustedOnlyThroughTheKubeconfigsAuthority) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  ASSERT_TRUE(listNamespaces(f.kubeconfig()));

  // The system's authorities do not vouch for the cluster's own CA.
  std::string systemCA =
      editedKubeconfig(f, [](json& cluster, json&) { cluster.erase("certificate-authority-data"); });
  auto untrusted = listNamespaces(systemCA);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("SSL certificate problem"), std::string::npos)
      << untrusted.error().message();

  // The same authority given as a file path works; so does skipping verification when the kubeconfig says so.
  std::string caFile = makeTempDir("ca") + "/ca.crt";
  writeText(caFile, readText(f.workdir() + "/server/ca.crt"));
  std::string byPath = editedKubeconfig(f, [&](json& cluster, json&) {
    cluster.erase("certificate-authority-data");
    cluster["certificate-authority"] = caFile;
  });
  EXPECT_TRUE(listNamespaces(byPath));
  std::string insecure = editedKubeconfig(f, [](json& cluster, json&) {
    cluster.erase("certificate-authority-data");
    cluster["insecure-skip-tls-verify"] = true;
  });
  EXPECT_TRUE(listNamespaces(insecure));
}

TEST(KubeClientTLS, TheClientIdentityComesFromMemoryOrFilesAndTheKeyNeverShowsInErrors) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  // Relative paths are taken from the kubeconfig's own directory.
  std::string files = editedKubeconfig(f, [&](json&, json& user) {
    user.erase("client-certificate-data");
    user.erase("client-key-data");
    user["client-certificate"] = "client.crt";
    user["client-key"] = "keys/client.key";
  });
  std::string dir = dirName(files);
  writeText(dir + "/client.crt", readText(f.workdir() + "/server/client.crt"));
  ASSERT_TRUE(fs().mkdirAll(dir + "/keys", 0700));
  writeText(dir + "/keys/client.key", readText(f.workdir() + "/server/client.key"), 0600);
  EXPECT_TRUE(listNamespaces(files));

  // Without a client certificate the server refuses the connection.
  std::string anonymous = editedKubeconfig(f, [](json&, json& user) {
    user.erase("client-certificate-data");
    user.erase("client-key-data");
  });
  auto refusedAnonymous = listNamespaces(anonymous);
  EXPECT_FALSE(refusedAnonymous);

  // A key the TLS library cannot use: the failure says so without quoting it.
  std::string secretBody = "MHcCAQEEIKeyMaterialThatMustNeverBePrintedAnywhere0123456789abcdefAAAA";
  std::string badKey = "-----BEGIN EC PRIVATE KEY-----\n" + secretBody + "\n-----END EC PRIVATE KEY-----\n";
  std::string bad = editedKubeconfig(f, [&](json&, json& user) {
    user.erase("client-key-data");
    user["client-key"] = dir + "/bad.key";
  });
  writeText(dir + "/bad.key", badKey, 0600);
  LogCapture logs(log::Level::Trace);
  auto refused = listNamespaces(bad);
  ASSERT_FALSE(refused);
  std::string text = refused.error().message() + logs.text();
  EXPECT_EQ(text.find("KeyMaterial"), std::string::npos) << text;
  EXPECT_NE(text.find("private key"), std::string::npos) << text;
}

TEST(KubeClientConfig, KUBECONFIGReplacesThePathAndFailuresAreFatalWithTheQuotedText) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  {
    ScopedEnv env("KUBECONFIG", f.kubeconfig());
    EXPECT_TRUE(listNamespaces("/etc/rancher/k3s/absent.yaml"));
  }
  ScopedEnv empty("KUBECONFIG", "");
  auto missing = NewKubeAPIClient("/etc/rancher/k3s/absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().fatal());
  EXPECT_EQ(missing.error().message(),
            "failed to create kubernetes configopen /etc/rancher/k3s/absent.yaml: no such file or directory");
  std::string notHTTP =
      editedKubeconfig(f, [](json& cluster, json&) { cluster["server"] = "ftp://127.0.0.1:6443"; });
  auto badServer = NewKubeAPIClient(notHTTP);
  ASSERT_FALSE(badServer);
  EXPECT_TRUE(badServer.error().fatal());
  EXPECT_EQ(badServer.error().message(),
            "failed to create kubernetes clientsetunsupported scheme in the server address "
            "\"ftp://127.0.0.1:6443\"");
  // User information in the server address never shows in a message.
  std::string withPassword = editedKubeconfig(
      f, [](json& cluster, json&) { cluster["server"] = "ftp://admin:kube-url-pw@127.0.0.1:6443"; });
  auto refused = NewKubeAPIClient(withPassword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create kubernetes clientsetunsupported scheme in the server address "
            "\"ftp://127.0.0.1:6443\"");
  std::string unreachable = editedKubeconfig(
      f, [](json& cluster, json&) { cluster["server"] = "https://admin:kube-url-pw@127.0.0.1:1"; });
  auto down = listNamespaces(unreachable);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("Get \"https://127.0.0.1:1/api/v1/namespaces\": ", 0), 0u)
      << down.error().message();
  // A bare host:port is HTTPS.
  std::string bare = editedKubeconfig(
      f, [&](json& cluster, json&) { cluster["server"] = "127.0.0.1:" + std::to_string(f.port()); });
  EXPECT_TRUE(listNamespaces(bare));
}

TEST(KubeClientConfig, TheClusterClientsDiscardWarningsTheSelfLocatingOnesPrintThem) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  ASSERT_TRUE(f.config({{"warnings", true}}));
  std::shared_ptr<KubeAPIClient> k = f.client();
  ASSERT_TRUE(k);
  {
    LogCapture logs(log::Level::Trace);
    EXPECT_TRUE(GetNodes(*k));
    EXPECT_EQ(logs.text(), "");
  }
  ScopedEnv env("KUBECONFIG", f.kubeconfig());
  auto typed = GetClient();
  ASSERT_TRUE(typed) << typed.error().message();
  LogCapture logs(log::Level::Info);
  EXPECT_TRUE((*typed)->list(resources::nodes, ""));
  EXPECT_NE(logs.text().find("WARN  fixture: this response carries a warning"), std::string::npos)
      << logs.text();
  EXPECT_TRUE(f.resetConfig());
}

TEST(KubeClientConfig, TheClusterClientsKeepToOneHundredRequestsASecondAfterABurstOfTwoHundred) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::shared_ptr<KubeAPIClient> k = f.client();
  ASSERT_TRUE(k);
  ScopedFakeClock clock;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(GetNodes(*k));
  // 200 at once, then one every 10 ms (in the test clock's time).
  EXPECT_GE(clock.clock().slept(), Duration(990));
  EXPECT_LE(clock.clock().slept(), Duration(1010));
}

// Answers may come compressed; what they decode to is capped, so a small answer on the wire cannot
// make the client hold without bound.
TEST(KubeClientLimits, CompressedAnswersAreDecodedUpToTheCap) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  auto transport = RestTransport::create(*loadKubeConfig(f.kubeconfig()));
  ASSERT_TRUE(transport);
  (*transport)->setMaxBodyBytes(size_t{1} << 20);
  RestClient client(*transport);

  ASSERT_TRUE(f.config({{"gzip_pad", 512 << 10}}));
  ASSERT_TRUE(f.clearRequests());
  auto small = client.list(resources::namespaces, "");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ((*small)["kind"], "NamespaceList");
  auto seen = f.requests();
  ASSERT_TRUE(seen);
  ASSERT_FALSE(seen->empty());
  EXPECT_NE(seen->back()["headers"].value("Accept-Encoding", "").find("gzip"), std::string::npos);

  ASSERT_TRUE(f.config({{"gzip_pad", 2 << 20}}));
  auto big = client.list(resources::namespaces, "");
  EXPECT_TRUE(f.resetConfig());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "Get \"" + f.server() + "/api/v1/namespaces\": response body exceeds the limit of 1048576 bytes");
}

TEST(KubeClientConfig, OneClientServesSeveralThreadsAtOnce) {
  KubeAPIFixture& f = KubeAPIFixture::shared();
  std::shared_ptr<KubeAPIClient> k = f.client();
  ASSERT_TRUE(k);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (!GetNodes(*k)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(KubeClientUnreachable, WaitsPollOnLookupsReturnTheError) {
  auto f = KubeAPIFixture::start();
  ASSERT_TRUE(f) << f.error().message();
  std::shared_ptr<KubeAPIClient> k = (*f)->client();
  ASSERT_TRUE(k);
  std::string server = (*f)->server();
  (*f)->stop();

  ScopedFakeClock clock;
  LogCapture quiet(log::Level::Info);
  Status wait = WaitForDeployment(*k, "sablewire-sensor", "sensor-api", 5);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().message(), "deployment sensor-api is not ready after 5 seconds");

  auto volumes = FindHostPathVolumes(*k, "sablewire-sensor", "/data");
  ASSERT_FALSE(volumes);
  EXPECT_EQ(volumes.error().message().rfind("failed to read pods from namespace: Get \"" + server +
                                                "/api/v1/namespaces/sablewire-sensor/pods\": ",
                                            0),
            0u)
      << volumes.error().message();
}

}  // namespace
}  // namespace sw::e2e
