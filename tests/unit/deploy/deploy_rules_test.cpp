#include <gtest/gtest.h>

#include <regex>

#include "base/filesystem.h"
#include "deploy/connections.h"
#include "deploy/deploy.h"

namespace sw {
namespace {

std::string describe(const std::vector<ResourceGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    for (const auto& n : g.Names) out += g.Kind + " " + g.Namespace + "/" + n + "\n";
  }
  return out;
}

TEST(DeployRulesTest, CoreWaitOrderPerDistribution) {
  EXPECT_EQ(describe(coreWaitList("k3s")),
            "service ingress-nginx/ingress-nginx-controller-admission\n"
            "service ingress-nginx/ingress-nginx-controller\n"
            "deployment ingress-nginx/ingress-nginx-controller\n"
            "deployment kube-system/local-path-provisioner\n"
            "deployment monitoring/kube-prometheus-stack-operator\n"
            "deployment monitoring/kube-prometheus-stack-kube-state-metrics\n"
            "deployment monitoring/kube-prometheus-stack-grafana\n"
            "deployment sablewire-sensor/sensor-operator\n"
            "deployment sablewire-sensor/zookeeper\n"
            "deployment sablewire-sensor/kafka\n"
            "deployment sablewire-sensor/sensor-api\n");
  EXPECT_EQ(describe(coreWaitList("rke2")),
            "deployment local-path-storage/local-path-provisioner\n"
            "deployment monitoring/kube-prometheus-stack-operator\n"
            "deployment monitoring/kube-prometheus-stack-kube-state-metrics\n"
            "deployment monitoring/kube-prometheus-stack-grafana\n"
            "deployment sablewire-sensor/sensor-operator\n"
            "deployment sablewire-sensor/zookeeper\n"
            "deployment sablewire-sensor/kafka\n"
            "deployment sablewire-sensor/sensor-api\n");
}

TEST(DeployRulesTest, SensorJobSelection) {
  EXPECT_EQ(
      selectSensorJobs({"zkg-1", "kafka-init", "zkg-splunk-app-1", "log-fs-run-expire-x", "splunk-app-2"}),
      (std::vector<std::string>{"zkg-1", "zkg-splunk-app-1", "zkg-splunk-app-1", "log-fs-run-expire-x",
                                "splunk-app-2"}));
}

TEST(ConnectionsTest, PairingConfigQuotesEveryValue) {
  Pairing p;
  p.APIURL = kSensorAPIInClusterURL;
  p.URL = "https://mgmt.example/o'brien";
  p.Insecure = true;
  p.HTTPProxy = "http://proxy:3128";
  p.Token = "t0k#en: x";
  p.ID = "id-1";
  EXPECT_EQ(pairingConfigText(p),
            "api:\n  url: 'http://sensor-api-svc:8000/'\n"
            "operator:\n  url: 'https://mgmt.example/o''brien'\n  insecure_skip_verify: 'true'\n"
            "proxy:\n  http_url: 'http://proxy:3128'\n  https_url: ''\n  no_proxy: ''\n"
            "tether:\n  token: 't0k#en: x'\n  id: 'id-1'\n");
}

TEST(ConnectionsTest, FreshUUIDsAreVersionFour) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = newUUID(), b = newUUID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(ConnectionsTest, TailscaleKeyStaysOffTheCommandLine) {
  EXPECT_EQ(tailscaleUpArgs("/run/cloud-init/tailscale_auth_key.txt", "i-0abc\n"),
            (std::vector<std::string>{"up", "--auth-key=file:/run/cloud-init/tailscale_auth_key.txt",
                                      "--hostname=i-0abc\n", "--ssh"}));
}

TEST(ConnectionsTest, CABundleMustBeARegularFileWithinTheSecretLimit) {
  // Refused before the cluster is asked anything: the Sensor here has no cluster client at all.
  MemoryFileSystem mem;
  FileSystem* old = setFs(&mem);
  ASSERT_TRUE(mem.mkdirAll("/opt/certs", 0755));
  ASSERT_TRUE(mem.writeFile("/opt/certs/huge.pem", std::string((1 << 20) + 1, 'x'), 0644));
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/opt/certs", "failed to read file /opt/certs: read /opt/certs: not a regular file"},
      {"/opt/certs/huge.pem",
       "failed to read file /opt/certs/huge.pem: read /opt/certs/huge.pem: larger than the limit of 1048576 "
       "bytes"},
  };
  for (const auto& c : cases) {
    Sensor s;
    s.CABundle = c.path;
    auto st = setupCABundle(s);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
  setFs(old);
}

}  // namespace
}  // namespace sw
