// What an operator sees while a deploy waits (on a terminal and off it), the hint after a failure that
// leaves one stuck, and `sensor deploy --plan`, on a sandboxed host with the stand-in K3s.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "harness/sandbox.h"
#include "sensor_host.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

const std::string kKafkaImage =
    "registry.sablewire.example/sablewire/engineering/velmora/sablewire-kafka:b0d8248f-arm64";
const char* kClear = "\r\x1b[K";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The tool run as an operator runs it at a terminal: `script` gives it a pseudo-terminal for both streams.
std::vector<std::string> onTerminal(const std::string& args) {
  // Wide enough that the line keeps the whole reason (a narrower one is cut to its width).
  return {"/usr/bin/script", "-qfec", "stty cols 400 rows 50; " + toolPath() + " " + args, "/dev/null"};
}

// Each log line must begin a line of its own: right after a line break or after the progress line was
// cleared, never glued to the progress text.
void expectLogLinesStartClean(const std::string& out) {
  static const std::regex logLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:?\d\d (INFO |WARN |ERROR|FATAL))");
  int lines = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), logLine); it != std::sregex_iterator(); ++it) {
    size_t at = static_cast<size_t>(it->position());
    ++lines;
    bool clean = at == 0 || out[at - 1] == '\n' || (at >= 4 && out.compare(at - 4, 4, kClear) == 0);
    EXPECT_TRUE(clean) << "a log line glued to something: "
                       << testing::PrintToString(out.substr(at >= 60 ? at - 60 : 0, 120));
  }
  EXPECT_GT(lines, 5) << out;
}

TEST(DeployProgress, ALineThatUpdatesInPlaceNamesThePodsReasonAndThePlanChangesNothing) {
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {kSensorSettings, 0600};
  sb.privateNetwork = true;
  // Kafka's pods wait for an image containerd does not hold, as the kubelet reports it, long enough to
  // outlast the waits for the workloads before it. Its first applies fail, so that warnings are logged
  // while a progress line is up.
  sb.env = {"SW_KUBE_API_SENSOR_API=https://127.0.0.1:18443",
            R"(SW_KUBE_API_CONFIG={"ready_overrides": {"Deployment/sablewire-sensor/kafka": 14}, )"
            R"("absent_images": [")" +
                kKafkaImage +
                R"("], "fail": [{"method": "PATCH", "path_regex": "/deployments/kafka$", "status": 500, )"
                R"("message": "etcdserver: request timed out", "count": 3}]})"};
  SandboxSession s(sb);
  ASSERT_TRUE(s.ok());
  placeArchives(s);
  RunResult boot = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(boot.status, 0) << boot.out << boot.err;

  // On a terminal: the line is drawn and redrawn in place, names kafka's pod and why it waits, and is
  // cleared before every log line.
  RunResult tty = s.run(onTerminal("sensor deploy"));
  ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
  EXPECT_TRUE(contains(tty.out, std::string(kClear) + "waiting for deployment kafka (")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "ErrImageNeverPull: Container image \"" + kKafkaImage +
                                    "\" is not present with pull policy of Never"))
      << tty.out;
  EXPECT_TRUE(contains(tty.out, "INFO  sensor deploy success")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "waiting for Deployment/kafka to be applied (")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "WARN  #1: etcdserver: request timed out")) << tty.out;
  expectLogLinesStartClean(tty.out);

  // Asked not to, or not on a terminal, there is no line to redraw: the log as before. The two runs on a
  // terminal, with and without the line, are timed for the record (never asserted).
  auto started = std::chrono::steady_clock::now();
  RunResult again = s.run(onTerminal("sensor deploy"));
  auto withLine = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(again.status, 0) << again.out;
  started = std::chrono::steady_clock::now();
  RunResult plain = s.run(onTerminal("--no-progress sensor deploy"));
  auto withoutLine = std::chrono::steady_clock::now() - started;
  std::cout << "measured: deploy on a terminal with the progress line "
            << std::chrono::duration<double>(withLine).count() << " s, with --no-progress "
            << std::chrono::duration<double>(withoutLine).count() << " s\n";
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_FALSE(contains(plain.out, "\x1b[K")) << plain.out;
  EXPECT_FALSE(contains(plain.out, "waiting for deployment kafka (")) << "a short wait logs no progress line";
  RunResult piped = s.runTool({"sensor", "deploy"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_FALSE(contains(piped.err, "\x1b[K")) << piped.err;

  // The plan asks the cluster and containerd and changes neither nor the host: every object's version and
  // every file the tool writes are the same before and after.
  const std::string snapshot =
      "/usr/local/bin/k3s kubectl get ns,deploy,ds,sts,job,svc,cm,secret,sa,role,rolebinding,ingress -A "
      "-o jsonpath='{range .items[*]}{.kind}/{.metadata.namespace}/{.metadata.name}="
      "{.metadata.resourceVersion}{\"\\n\"}{end}' | sort; "
      "find /etc/rancher /etc/sablewire /etc/systemd /usr/local/bin /opt/sablewire "
      "/var/lib/rancher/k3s/agent "
      "/var/lib/rancher/k3s/server/manifests -xdev -printf '%p %s %T@\\n' 2>/dev/null | sort";
  RunResult before = s.run({"/bin/sh", "-c", snapshot});
  ASSERT_EQ(before.status, 0) << before.err;
  SessionCommand changed;
  changed.env = {"SENSOR.API.PASSWORD=another-pass"};
  RunResult plan = s.runTool({"sensor", "deploy", "--plan"}, changed);
  ASSERT_EQ(plan.status, 0) << plan.err;
  RunResult json = s.runTool({"sensor", "deploy", "--plan", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  RunResult after = s.run({"/bin/sh", "-c", snapshot});
  EXPECT_EQ(after.out, before.out) << "the plan changed something";
  EXPECT_GT(before.out.size(), 1000u) << before.out;

  // The new password changes the Secret the Sensor API reads; what the last deploy left stays unchanged.
  EXPECT_TRUE(std::regex_search(plan.out,
                                std::regex(R"((^|\n)changed +Secret sablewire-sensor/[^:\n]+: [^\n]*data)")))
      << plan.out;
  EXPECT_TRUE(
      std::regex_search(plan.out, std::regex(R"((^|\n)unchanged +Deployment sablewire-sensor/kafka\n)")))
      << plan.out;
  EXPECT_TRUE(std::regex_search(plan.out, std::regex(R"((^|\n)unchanged +Namespace/sablewire-sensor\n)")))
      << plan.out;
  EXPECT_FALSE(contains(plan.out, "another-pass")) << "field paths only, never values";
  EXPECT_TRUE(contains(plan.out, "images the manifests need that containerd does not hold:") ||
              contains(plan.out, "containerd holds every image the manifests need"))
      << plan.out;
  // With the settings as deployed, only what every deploy does anew changes: Grafana's generated password,
  // and the connection manager's replicas, which the manifest sets and the deploy scales to 0 unpaired.
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  ASSERT_TRUE(doc["missingImages"].is_array()) << json.out;
  int unchanged = 0;
  for (const auto& o : doc["objects"]) {
    std::string action = o.value("action", "");
    if (action == "unchanged") ++unchanged;
    if (action == "changed") {
      std::string name = o.value("name", "");
      EXPECT_TRUE(name == "kube-prometheus-stack-grafana" || name == "connection-manager") << o.dump();
      EXPECT_EQ(o["fields"], nlohmann::json::array(
                                 {name == "connection-manager" ? "spec.replicas" : "data.admin-password"}))
          << o.dump();
    } else {
      EXPECT_EQ(action, "unchanged") << o.dump();
    }
  }
  EXPECT_GT(unchanged, 20) << json.out;
}

TEST(DeployProgress, AFailureThatLeavesTheOperatorStuckSaysWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // in the output
    std::string hint;   // the info line after it
  } cases[] = {
      {{"sensor", "purge"},
       "FATAL",
       "the cluster is not running: start it with `sablewirectl sensor bootstrap`, then purge"},
      {{"sensor", "bootstrap", "-a", "/opt/sablewire/missing.tar.zst"},
       "/opt/sablewire/missing.tar.zst",
       "the image archive is missing: copy it to /opt/sablewire/images.tar.zst, or name it with --archive"},
      {{"--config", "/etc/sablewire/absent.yaml", "sensor", "status"},
       "",
       "no settings file: write one with `sablewirectl init` and move it to /etc/sablewire/, or name it with "
       "--config"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {kSensorSettings, 0600};
    RunResult r = runTool(c.args, sb);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    std::string all = r.out + r.err;
    EXPECT_TRUE(contains(all, c.error)) << all;
    EXPECT_TRUE(contains(r.err, "INFO  " + c.hint + "\n")) << testing::PrintToString(c.args) << "\n" << all;
  }
}

}  // namespace
}  // namespace sw::e2e
