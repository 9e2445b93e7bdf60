// The registry that pull tests go through, checked with independent clients (skopeo, curl) on a
// sandboxed host that reaches it by name in its private network: TLS with our CA, basic auth, the
// seeded paths of both registries.yaml layouts, and the recording proxy of the cloud endpoints.
#include "fixtures/registry_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "harness/sandbox.h"
#include "install/build_constants.h"
#include "install/registry.h"

namespace sw::e2e {
namespace {

const std::string kSensorCore =
    std::string(SW_DEFAULT_REGISTRY) + "/sablewire/engineering/velmora/sablewire-sensor-core:1.10.0";
const std::string kPause = "docker.io/rancher/mirrored-pause:3.6";
constexpr const char* kAuth = "/run/sablewire-test/auth.json";

RunResult shellIn(const Sandbox& sb, const std::string& script) {
  return runInSandbox({"/bin/sh", "-c", script}, sb);
}

// The repository paths that the tool's own registries.yaml rewrites the references to.
std::vector<std::string> rewrittenByTheTool(const std::string& containerRegistry,
                                            const std::vector<std::string>& refs) {
  Kubernetes k;
  k.DataDir = "/var/lib/rancher/k3s";
  k.RegistryConfig.ReleaseChannel = "testing";
  k.RegistryConfig.Credentials.ContainerRegistry = containerRegistry;
  nlohmann::json mirrors = registryLayout(k, false).config.at("mirrors");
  std::vector<std::string> paths;
  for (const auto& ref : refs) {
    size_t slash = ref.find('/'), colon = ref.rfind(':');
    std::string path = ref.substr(slash + 1, colon - slash - 1);
    nlohmann::json rewrites = mirrors.at(ref.substr(0, slash)).value("rewrite", nlohmann::json::object());
    for (const auto& [from, to] : rewrites.items()) {
      std::regex re(from);
      if (std::regex_search(path, re)) {
        path = std::regex_replace(path, re, to.get<std::string>(), std::regex_constants::format_first_only);
        break;
      }
    }
    paths.push_back(path + ref.substr(colon));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(RegistryFixture, ServesSeededLayoutsByNameOverTLSWithBasicAuth) {
  auto f = RegistryFixture::start({.seed = {kSensorCore, kPause}});
  ASSERT_TRUE(f) << f.error().message();
  const std::string h = (*f)->host();
  EXPECT_EQ((*f)->seeded("private"),
            (std::vector<std::string>{"sablewire/engineering/velmora/rancher-mirrored-pause:3.6",
                                      "sablewire/engineering/velmora/sablewire-sensor-core:1.10.0"}));
  EXPECT_EQ((*f)->seeded("cloud"), (std::vector<std::string>{"kube-sensor/rancher-mirrored-pause:3.6",
                                                             "kube-sensor/sablewire-sensor-core:1.10.0"}));
  // The same paths the tool's rewrite rules give: private registry = the default registry host, or none.
  EXPECT_EQ((*f)->seeded("private"), rewrittenByTheTool(defaultRegistryHost(), {kSensorCore, kPause}));
  EXPECT_EQ((*f)->seeded("cloud"), rewrittenByTheTool("", {kSensorCore, kPause}));
  Sandbox sb;
  (*f)->addTo(sb);
  const std::string pull = std::string("skopeo copy --quiet --authfile ") + kAuth + " docker://" + h + "/";
  const std::string toDir = " dir:/run/pulled && cat /run/pulled/manifest.json";
  const std::string push = std::string("skopeo copy --quiet --dest-authfile ") + kAuth +
                           " oci:" + imageArchiveDir() + "/oci:base docker://" + h + "/test/pushed:1";
  struct Case {
    const char* name;
    std::string script;
    int status;
    const char* text;
  } cases[] = {
      // The password of the auth file holds quotes, a colon and a hash.
      {"private layout, Sensor image",
       pull + "sablewire/engineering/velmora/sablewire-sensor-core:1.10.0" + toDir, 0,
       "application/vnd.docker.distribution.manifest.v2+json"},
      {"private layout, docker.io image",
       pull + "sablewire/engineering/velmora/rancher-mirrored-pause:3.6" + toDir, 0,
       "application/vnd.docker.distribution.manifest.v2+json"},
      {"cloud layout, Sensor image", pull + "kube-sensor/sablewire-sensor-core:1.10.0" + toDir, 0,
       "application/vnd.docker.distribution.manifest.v2+json"},
      {"cloud layout, docker.io image", pull + "kube-sensor/rancher-mirrored-pause:3.6" + toDir, 0,
       "application/vnd.docker.distribution.manifest.v2+json"},
      {"unseeded image", pull + "sablewire/engineering/velmora/sablewire-kafka:b0d8248f-arm64" + toDir, 1,
       "manifest unknown"},
      {"wrong password",
       "curl -sS -o /dev/null -w '%{http_code}\\n' -u sablewire-pull:wrong https://" + h + "/v2/", 0, "401"},
      {"no credentials",
       "skopeo inspect --no-creds docker://" + h + "/kube-sensor/rancher-mirrored-pause:3.6", 1,
       "authentication required"},
      {"push, then pull",
       push + " && skopeo inspect --authfile " + kAuth + " docker://" + h + "/test/pushed:1", 0,
       "\"Digest\": \"sha256:"},
  };
  for (const auto& c : cases) {
    RunResult r = shellIn(sb, c.script);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.name << "\n" << r.out << r.err;
  }

  // Without our CA in its trust store a client refuses the server: the TLS is real.
  Sandbox untrusting;
  untrusting.netns = sb.netns;
  untrusting.files["/etc/hosts"] = sb.files["/etc/hosts"];
  RunResult r = shellIn(
      untrusting, "skopeo inspect --no-creds docker://" + h + "/kube-sensor/rancher-mirrored-pause:3.6");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("certificate signed by unknown authority"), std::string::npos) << r.err;
}

TEST(RegistryFixture, ProxyRecordsWhatArrivesAndForwardsToTheRegistry) {
  auto f = RegistryFixture::start({.signature = "sig-7f3a", .seed = {kSensorCore}});
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ((*f)->cloudHosts().size(), 3u);
  const std::string endpoint = "https://" + (*f)->cloudHosts()[1];  // testing-jws.<cloud domain>
  EXPECT_EQ((*f)->cloudHosts()[1], std::string("testing-jws.") + SW_CLOUD_API_DOMAIN);
  Sandbox sb;
  (*f)->addTo(sb);

  const std::string manifestPath = "/v2/kube-sensor/sablewire-sensor-core/manifests/1.10.0";
  RunResult manifest = shellIn(sb,
                               "curl -sS --fail -u 'someone:se:cret' -H 'Signature: sig-7f3a' "
                               "-H 'Instance-uuid: 6a1e4c2b-0d9f-4e55-9b8a-2f0c7d1e3a44' "
                               "-H 'Accept: application/vnd.docker.distribution.manifest.v2+json' " +
                                   endpoint + manifestPath);
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  std::string layer = nlohmann::json::parse(manifest.out).at("layers").at(0).at("digest");
  // The blob comes through byte for byte: its content hashes to its digest.
  RunResult blob = shellIn(sb, "curl -sS --fail -H 'Signature: sig-7f3a' " + endpoint + "/v2/kube-sensor/" +
                                   "sablewire-sensor-core/blobs/" + layer + " | sha256sum");
  ASSERT_EQ(blob.status, 0) << blob.err;
  EXPECT_EQ("sha256:" + blob.out.substr(0, 64), layer);
  // A client that sends no signature is refused.
  RunResult noSignature = shellIn(sb, "skopeo inspect --no-creds docker://" + (*f)->cloudHosts()[1] +
                                          "/kube-sensor/sablewire-sensor-core:1.10.0");
  EXPECT_EQ(noSignature.status, 1);
  EXPECT_NE(noSignature.err.find("403 (Forbidden)"), std::string::npos) << noSignature.err;

  auto requests = (*f)->requests();
  ASSERT_TRUE(requests) << requests.error().message();
  ASSERT_GE(requests->size(), 3u);
  const RecordedRequest& first = requests->at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, manifestPath);
  EXPECT_EQ(first.host, (*f)->cloudHosts()[1]);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("signature"), "sig-7f3a");
  EXPECT_EQ(first.header("Instance-UUID"), "6a1e4c2b-0d9f-4e55-9b8a-2f0c7d1e3a44");
  EXPECT_EQ(first.header("Authorization"), "Basic c29tZW9uZTpzZTpjcmV0");  // someone:se:cret
  EXPECT_EQ(requests->at(1).status, 200);
  EXPECT_FALSE(requests->at(1).hasHeader("Authorization"));
  EXPECT_EQ(requests->back().status, 403);
  EXPECT_FALSE(requests->back().hasHeader("Signature"));

  // containerd's own resolver, with the headers in its hosts configuration, pulls through the proxy.
  ASSERT_TRUE((*f)->clearRequests());
  std::string hostsDir = "/etc/sablewire-test-hosts";
  sb.files[hostsDir + "/" + (*f)->cloudHosts()[1] + "/hosts.toml"] = {
      "server = \"" + endpoint + "\"\n[host.\"" + endpoint +
      "\"]\n  capabilities = [\"pull\", \"resolve\"]\n" + "  [host.\"" + endpoint +
      "\".header]\n    Signature = [\"sig-7f3a\"]\n    Instance-uuid = [\"uuid-2\"]\n"};
  const std::string ref = (*f)->cloudHosts()[1] + "/kube-sensor/sablewire-sensor-core:1.10.0";
  RunResult pulled =
      runInSandbox({"/bin/sh", sourceDir() + "/tests/e2e/fixtures/images/private_containerd.sh",
                    makeTempDir("containerd"), "sh", "-c",
                    "ctr -n k8s.io images pull --hosts-dir " + hostsDir + " " + ref +
                        " >/dev/null && ctr -n k8s.io images ls -q"},
                   sb);
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, ref + "\n");
  requests = (*f)->requests();
  ASSERT_TRUE(requests) << requests.error().message();
  ASSERT_GE(requests->size(), 3u);  // the manifest, then its config and layer blobs
  EXPECT_EQ(requests->at(0).method, "HEAD");
  for (const auto& q : *requests) {
    EXPECT_EQ(q.status, 200) << q.path;
    EXPECT_EQ(q.header("Signature"), "sig-7f3a") << q.path;
    EXPECT_EQ(q.header("Instance-uuid"), "uuid-2") << q.path;
  }

  ASSERT_TRUE((*f)->clearRequests());
  requests = (*f)->requests();
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty());
}

}  // namespace
}  // namespace sw::e2e
