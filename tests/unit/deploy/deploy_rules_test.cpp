/*
 * Checks the deploy steps that can run without a cluster: what is waited for, which jobs are
 * selected, what the pairing config and command lines contain, and how bad CA bundles are refused.
 * Expected results are mostly spelled out as whole strings or lists, so a change of wording or
 * order fails a test. The health-wait and CA-bundle tests replace process-wide state (clock, log
 * level, file system) and hand the previous value back afterwards, because later tests in the same
 * process use it too.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/clock.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "deploy/connections.h"
#include "deploy/deploy.h"
#include "sensorapi/sensor_api_client.h"

namespace sw {
namespace {

// Writes one line per name, so the order of groups and of the names inside a group is compared,
// but not how the names are split into groups. A group without names leaves no trace.
std::string describe(const std::vector<ResourceGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    for (const auto& n : g.Names) out += g.Kind + " " + g.Namespace + "/" + n + "\n";
  }
  return out;
}

TEST(DeployRulesTest, CoreWaitOrderPerDistribution) {
  // Under k3s the admission service comes before the controller it belongs to, and the local-path
  // provisioner is looked for in kube-system.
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
  // Under rke2 the three ingress-nginx entries are absent and the provisioner lives in
  // local-path-storage; from the monitoring entries on, both lists are the same.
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

// A Sensor API whose health check fails until its `healthyOn`-th call (0: never), each failure with its
// own text so the combined error shows the order.
class HealthProbe : public SensorAPIClient {
 public:
  explicit HealthProbe(int healthyOn) : healthyOn_(healthyOn) {}
  Status Healthcheck() override {
    // Counted before the comparison, so the first call is number 1 and a healthyOn of 0 can never
    // match.
    ++calls;
    if (calls == healthyOn_) return {};
    return fail(fmt::format("failure status code received, 503 not ready {}", calls));
  }
  // The health wait needs only Healthcheck(); the other overrides exist because the interface
  // demands them, and they fail if called.
  Result<std::string> GetAuthToken() override { return fail("unused"); }
  Result<std::string> GetConfiguration(const std::string&) override { return fail("unused"); }
  Result<SystemStatusInformationResponse> GetSystemStatusInformation(const std::string&) override {
    return fail("unused");
  }
  Result<std::vector<SystemStatusServicesResponse>> GetSystemStatusServices(const std::string&) override {
    return fail("unused");
  }
  Result<HTTPRequest> NewAPIRequest(const std::string&, const std::string&, std::string) override {
    return fail("unused");
  }
  Status PostConfiguration(const std::string&, const std::string&) override { return fail("unused"); }
  Status SendRequest(const HTTPRequest&) override { return fail("unused"); }
  int calls = 0;

 private:
  int healthyOn_;
};

// What follows the level name on each logged line.
std::vector<std::string> loggedLines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    // Only the text up to the first space is dropped, so the level name stays in the result and
    // the expected lines below start with TRACE. A line without a space is kept whole.
    size_t at = line.find(' ');
    lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return lines;
}

TEST(DeployRulesTest, SensorAPIHealthWaitRetriesSixtyTimesThreeSecondsApart) {
  // The combined error numbers its attempts from 1 and puts each on its own line, in the order the
  // checks failed.
  std::string never = "failed to check health of sensor-api: All attempts fail:";
  for (int i = 1; i <= 60; ++i)
    never += fmt::format("\n#{}: failure status code received, 503 not ready {}", i, i);
  struct Case {
    const char* name;
    int healthyOn;
    int calls;
    int traceLines;
    // Pauses lie between checks only: 60 checks make 59 pauses of 3 s, 177 s in all, and success
    // on the third check makes 2 pauses, 6 s. Each failed check logs one line, hence 60 and 2
    // trace lines.
    Duration slept;
    std::string error;  // empty: success
  } cases[] = {
      {"never healthy", 0, 60, 60, std::chrono::seconds(177), never},
      {"healthy on the third check", 3, 3, 2, std::chrono::seconds(6), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthProbe api(c.healthyOn);
    // The fake clock adds up the requested pauses, which slept() reports, so the test does not
    // have to wait three minutes.
    FakeClock fake;
    Clock* previous = setClock(&fake);
    log::Level level = log::level();
    // The failed checks are logged at trace level, so a higher level would leave the captured text
    // empty.
    log::setLevel(log::Level::Trace);
    testing::internal::CaptureStderr();
    Status st = waitForSensorAPIHealth(api);
    std::vector<std::string> lines = loggedLines(testing::internal::GetCapturedStderr());
    // Level and clock go back before the first ASSERT, which returns from the test when it fails;
    // the global clock pointer would otherwise outlive the local fake.
    log::setLevel(level);
    setClock(previous);

    EXPECT_EQ(api.calls, c.calls);
    EXPECT_EQ(fake.slept(), c.slept) << "a pause between checks, none after the last";
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    // This has to be an ASSERT, since the loop below indexes lines up to traceLines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.traceLines));
    for (int i = 0; i < c.traceLines; ++i) {
      // The trace numbers attempts from 0 while the probe counts its calls from 1, so the first
      // line reads "#0: ... not ready 1".
      EXPECT_EQ(lines[i], fmt::format("TRACE #{}: error checking sensor-api health: failure status code "
                                      "received, 503 not ready {}",
                                      i, i + 1));
    }
  }
}

TEST(DeployRulesTest, SensorJobSelection) {
  // Input order is kept and kafka-init is dropped. The name holding both zkg and splunk-app comes
  // out twice in a row, so callers must expect duplicates.
  EXPECT_EQ(
      selectSensorJobs({"zkg-1", "kafka-init", "zkg-splunk-app-1", "log-fs-run-expire-x", "splunk-app-2"}),
      (std::vector<std::string>{"zkg-1", "zkg-splunk-app-1", "zkg-splunk-app-1", "log-fs-run-expire-x",
                                "splunk-app-2"}));
}

TEST(ConnectionsTest, PairingConfigQuotesEveryValue) {
  Pairing p;
  p.APIURL = kSensorAPIInClusterURL;
  // In a single-quoted YAML string a quote is escaped by doubling it, so o'brien must come out as
  // o''brien.
  p.URL = "https://mgmt.example/o'brien";
  p.Insecure = true;
  p.HTTPProxy = "http://proxy:3128";
  // Unquoted, " #" or ": " inside a value can start a comment or a mapping in YAML; quoting keeps
  // such a token one string. The flag is quoted as well, and unset proxy fields are written as ''
  // instead of being left out.
  p.Token = "t0k#en: x";
  p.ID = "id-1";
  EXPECT_EQ(pairingConfigText(p),
            "api:\n  url: 'http://sensor-api-svc:8000/'\n"
            "operator:\n  url: 'https://mgmt.example/o''brien'\n  insecure_skip_verify: 'true'\n"
            "proxy:\n  http_url: 'http://proxy:3128'\n  https_url: ''\n  no_proxy: ''\n"
            "tether:\n  token: 't0k#en: x'\n  id: 'id-1'\n");
}

TEST(ConnectionsTest, FreshUUIDsAreVersionFour) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = newUUID(), b = newUUID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(ConnectionsTest, TailscaleKeyStaysOffTheCommandLine) {
  // The argument holds only the path of the key file, since command lines can be read from the
  // process list. The host name is passed on exactly as given, including its trailing newline.
  EXPECT_EQ(tailscaleUpArgs("/run/cloud-init/tailscale_auth_key.txt", "i-0abc\n"),
            (std::vector<std::string>{"up", "--auth-key=file:/run/cloud-init/tailscale_auth_key.txt",
                                      "--hostname=i-0abc\n", "--ssh"}));
}

TEST(ConnectionsTest, CABundleMustBeARegularFileWithinTheSecretLimit) {
  // Refused before the cluster is asked anything: the Sensor here has no cluster client at all.
  MemoryFileSystem mem;
  FileSystem* old = setFs(&mem);
  ASSERT_TRUE(mem.mkdirAll("/opt/certs", 0755));
  // One byte over the limit: 1048577 against 1048576.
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
