// Peers that misbehave on purpose: an API server or Sensor API that never answers, trickles its answer or
// stalls a log stream must not hold a command, and one that answers fields of unexpected types or text full
// of terminal escapes must not crash the tool or reach the terminal raw.
#include "fixtures/hostile_peer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/pod_logs.h"
#include "kube/resource_ref.h"
#include "sensorapi/sensor_api.h"

namespace sw::e2e {
namespace {

using namespace std::chrono_literals;
using testfixture::HostilePeer;

std::string httpAnswer(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

const std::string kPodList =
    R"({"kind":"PodList","apiVersion":"v1","items":[{"metadata":{"name":"p1","namespace":"ns"}}]})";

// A log stream's head and its first line; a chunked body, as the API server sends a log.
const std::string kLogHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
const std::string kLogLine = "6\r\nline1\n\r\n";

// The pod list for list requests, `log` for the log request.
HostilePeer::Script podThenLog(std::vector<HostilePeer::Step> log) {
  return [log](const std::string& head) {
    if (head.find("/log") != std::string::npos) return log;
    return HostilePeer::answer(httpAnswer(200, kPodList));
  };
}

std::shared_ptr<RestClient> clusterClient(const HostilePeer& peer, std::chrono::milliseconds requestLimit,
                                          std::chrono::seconds stallLimit) {
  KubeConfig config;
  config.server = peer.url();
  auto t = RestTransport::create(config);
  EXPECT_TRUE(t);
  (*t)->setTimeLimits(requestLimit, stallLimit);
  return std::make_shared<RestClient>(*t);
}

// The answer's head at once, then its body two bytes at a time.
std::vector<HostilePeer::Step> trickledBody(const std::string& body, std::chrono::milliseconds gap) {
  std::string whole = httpAnswer(200, body);
  auto steps = HostilePeer::trickle(body, gap);
  steps.insert(steps.begin(), {whole.substr(0, whole.size() - body.size()), {}});
  return steps;
}

TEST(HostilePeer, ClusterRequestsEndAtTheTransportsDeadline) {
  struct Case {
    const char* name;
    std::vector<HostilePeer::Step> script;
  } cases[] = {
      {"accepts and never answers", HostilePeer::silent()},
      // Two bytes every half second: too fast for any low-speed limit.
      {"trickles its head", HostilePeer::trickle(httpAnswer(200, kPodList), 500ms)},
      {"trickles its body", trickledBody(kPodList, 500ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.script);
    auto client = clusterClient(peer, 1s, 1s);
    auto pods = client->list(resources::pods, "ns", "app=x");
    ASSERT_FALSE(pods);
    std::string prefix = "Get \"" + peer.url() +
                         "/api/v1/namespaces/ns/pods?labelSelector=app%3Dx\": Operation timed out after ";
    EXPECT_EQ(pods.error().message().rfind(prefix, 0), 0u) << pods.error().message();
    EXPECT_EQ(pods.error().code(), ETIMEDOUT);
  }
}

TEST(HostilePeer, ALogStreamThatStallsEndsAtTheStallLimit) {
  struct Case {
    const char* name;
    std::vector<HostilePeer::Step> log;
    bool follow;
    std::vector<std::string> lines;  // empty: the read fails with the stall
  } cases[] = {
      {"plain read stalls mid-log", {{kLogHead + kLogLine, 1h}}, false, {}},
      // A followed log that goes quiet has ended: what came is the log.
      {"followed log goes quiet", {{kLogHead + kLogLine, 1h}}, true, {"line1", ""}},
      {"followed log silent from the start", {{kLogHead, 1h}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(podThenLog(c.log));
    K8s k8s{clusterClient(peer, 60s, 1s), nullptr};
    LogCapture logs(log::Level::Warning);
    auto lines = k8s.GetPodLogs({"app", "x"}, "ns", "main", c.follow);
    std::string warnings = logs.text();
    std::string stall = "Get \"" + peer.url() + "/api/v1/namespaces/ns/pods/p1/log?container=main" +
                        std::string(c.follow ? "&follow=true" : "") +
                        "\": Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds";
    if (c.lines.empty()) {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error().message(), stall);
    } else {
      ASSERT_TRUE(lines) << lines.error().message();
      EXPECT_EQ(*lines, c.lines);
      EXPECT_NE(warnings.find("WARN  log of pod p1 silent for too long, stream ended: " + stall),
                std::string::npos)
          << warnings;
    }
  }
}

TEST(HostilePeer, SensorAPIRequestsEndAtTheirTotalDeadline) {
  const std::string info = R"({"platform": "linux", "os.name": "Debian"})";
  struct Case {
    const char* name;
    std::vector<HostilePeer::Step> script;
    std::string prefix;
  } cases[] = {
      {"trickles its head", HostilePeer::trickle(httpAnswer(200, info), 250ms),
       "could not get configuration: GET \""},
      {"trickles its body", trickledBody(info, 250ms), "error reading resp body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.script);
    SensorAPI api(peer.url(), "pw-for-trickles");
    EXPECT_EQ(api.Client.TotalTimeout, SensorAPI::kRequestTimeout);
    // Eight bytes a second clear the one-second low-speed window easily; only the total limit ends it.
    api.Client.LowSpeedTime = 1s;
    api.Client.TotalTimeout = 1s;
    auto got = api.GetSystemStatusInformation("t");
    ASSERT_FALSE(got);
    std::string text = got.error().message();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_NE(text.find("Operation timed out after "), std::string::npos) << text;
  }
}

TEST(HostilePeer, AHeadCutShortIsNoAnswer) {
  HostilePeer peer(HostilePeer::answer("HTTP/1.1 200 OK\r\nContent-Type: applic"));
  auto pods = clusterClient(peer, 60s, 60s)->list(resources::pods, "ns");
  ASSERT_FALSE(pods);
  EXPECT_EQ(pods.error().message(), "Get \"" + peer.url() + "/api/v1/namespaces/ns/pods\": unexpected EOF");

  SensorAPI api(peer.url(), "pw-for-cuts");
  auto info = api.GetSystemStatusInformation("t");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "could not get configuration: GET \"" + peer.url() +
                                        "/api/system/status/information/\": unexpected EOF");
}

// `sensor logs` as the operator runs it, against an API server whose answers are not what they should be.
std::string kubeconfigFor(const HostilePeer& peer) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + peer.url() +
         "\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\ncurrent-context: c\nusers:\n- "
         "name: u\n  user:\n    token: hostile-token\n";
}

TEST(HostilePeer, SensorLogsEndsWithAFatalLineWhateverTheServerAnswers) {
  const std::string failed =
      "FATAL unable to get pod list on namespace sablewire-sensor with labelSelector "
      "sablewire/app=sensor-api: ";
  struct Case {
    const char* name;
    std::string answer;
    std::string line;  // expected among the lines on standard error
  } cases[] = {
      {"status kind of the wrong type", httpAnswer(500, R"({"kind": 5})"),
       failed + R"(an error on the server ("{\"kind\": 5}") has prevented the request from succeeding)"},
      {"status members of the wrong types",
       httpAnswer(409, R"({"kind": "Status", "message": 5, "reason": ["Conflict"]})"),
       failed + "the server reported a conflict"},
      {"pod list of the wrong shape", httpAnswer(200, R"({"kind": "PodList", "items": {"metadata": 5}})"),
       "FATAL no pods found in namespace sablewire-sensor with labelSelector sablewire/app=sensor-api"},
      // Escapes that would retitle the terminal, clear it and draw a prompt, in the server's message.
      {"status message with terminal escapes",
       httpAnswer(404,
                  R"({"kind": "Status", "message": "\u001b]0;owned\u0007\u001b[2J\r\n$ sudo \u009b1m"})"),
       failed + "?]0;owned??[2J??$ sudo ?1m"},
      {"raw error body with terminal escapes",
       httpAnswer(502, "\x1b]0;owned\x07<html>bad\xc2\x9b gateway</html>"),
       failed + R"(an error on the server ("\x1b]0;owned\x07<html>bad? gateway</html>") has prevented )"
                R"(the request from succeeding)"},
      {"warning header with terminal escapes",
       httpAnswer(200, R"({"kind": "PodList", "items": []})",
                  "Warning: 299 - \"\x1b]0;owned\x07 deprecated\x1b[2J\"\r\n"),
       "WARN  ?]0;owned? deprecated?[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(HostilePeer::answer(c.answer));
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {"sensor:\n  api:\n    password: hunter2-secret\n", 0600};
    sb.files["/etc/rancher/k3s/k3s.yaml"] = {kubeconfigFor(peer), 0600};
    RunResult r = runTool({"sensor", "logs", "sensor-api"}, sb);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace sw::e2e
