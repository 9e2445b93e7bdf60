// `sensor purge` on a sandboxed host whose cluster is the Kubernetes API stand-in: which host directories
// go (only the Sensor's, never through a link, a "..", or into another mounted file system), how the
// failures are counted, and that a purge killed after any step finishes when run again. The
// distribution's own scripts and systemctl are small fakes that log their calls, can take the API down
// as a stop does, and can kill the tool right after their step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

json pod(const std::string& name, const std::vector<std::pair<std::string, std::string>>& hostPaths) {
  json volumes = json::array();
  for (const auto& [volume, path] : hostPaths)
    volumes.push_back({{"name", volume}, {"hostPath", {{"path", path}}}});
  return {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", "sablewire-sensor"}}},
      {"spec", {{"containers", {{{"name", "c"}, {"image", "example.invalid/c:1"}}}}, {"volumes", volumes}}}};
}

struct Distro {
  std::string name;        // k3s or rke2
  std::string kubeconfig;  // where the purge reads it
};
const Distro kK3s{"k3s", "/etc/rancher/k3s/k3s.yaml"};
const Distro kRKE2{"rke2", "/etc/rancher/rke2/rke2.yaml"};

// What a fake records, takes down and kills: its name goes to /run/calls; when /run/kill-at names it, the
// tool (its parent) is killed once, right after the step's work.
std::string killHook(const std::string& step) {
  return "if [ \"$(cat /run/kill-at 2>/dev/null)\" = \"" + step +
         "\" ]; then rm -f /run/kill-at; kill -9 $PPID; exit 0; fi\n";
}

// A host where the distribution is installed as far as the purge can see, its cluster the API stand-in.
Sandbox host(const Distro& d, const KubeAPIFixture& f) {
  Sandbox sb;
  sb.pathFront = {"/opt/fake"};
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {
      "sensor:\n  kubernetes:\n    distro: " + d.name + "\n    install: true\n    node_name: sensor-e2e\n",
      0600};
  sb.files[d.kubeconfig] = {readText(f.kubeconfig()), 0600};
  sb.files["/opt/fake/systemctl"] = {
      "#!/bin/sh\necho \"systemctl $*\" >>/run/calls\n" + killHook("systemctl $1") + "exit 0\n", 0755};
  // The stop takes the cluster's API down: a rerun can no longer ask it.
  std::string apiDown = "sed -i 's|server: https://127.0.0.1:[0-9]*|server: https://127.0.0.1:1|' " +
                        d.kubeconfig + " 2>/dev/null\n";
  sb.files["/usr/local/bin/" + d.name] = {"#!/bin/sh\nexit 0\n", 0755};
  sb.files["/usr/local/bin/" + d.name + "-killall.sh"] = {
      "#!/bin/sh\necho " + d.name + "-killall >>/run/calls\n" + apiDown + killHook("killall") + "exit 0\n",
      0755};
  if (d.name == "k3s") {
    sb.files["/usr/local/bin/k3s-uninstall.sh"] = {
        "#!/bin/sh\necho k3s-uninstall >>/run/calls\n"
        "rm -rf /etc/rancher/k3s /var/lib/rancher/k3s /var/lib/rancher/kubelet\n"
        "rm -f /usr/local/bin/k3s /usr/local/bin/k3s-killall.sh /usr/local/bin/k3s-uninstall.sh\n" +
            killHook("uninstall") + "exit 0\n",
        0755};
    sb.files["/var/lib/rancher/k3s/server/db"] = {"k3s data\n", 0600};
  } else {
    sb.files["/etc/systemd/system/rke2-server.service"] = {
        "[Service]\nExecStart=/usr/local/bin/rke2 server\n"};
    sb.files["/var/lib/rancher/rke2/server/db"] = {"rke2 data\n", 0600};
    sb.files["/var/lib/kubelet/pods/p/volume"] = {"v\n"};
    sb.files["/etc/cni/net.d/10-canal.conflist"] = {"{}\n"};
    sb.files["/opt/cni/bin/calico"] = {"#!/bin/sh\n", 0755};
  }
  // Neighbours that are nobody's to remove.
  sb.files["/var/lib/rancher/" + d.name + "-other/keep"] = {"keep\n"};
  sb.files["/data/other/keep"] = {"keep\n"};
  sb.files["/etc/victim"] = {"keep\n"};
  sb.files["/etc/victim2"] = {"keep\n"};
  // The Sensor's data.
  sb.files["/data/sensor/pcap/2024/a.pcap"] = {"x\n"};
  sb.files["/data/sensor/logs/l"] = {"y\n"};
  return sb;
}

const std::vector<std::pair<std::string, std::string>> kSensorVolumes = {{"pcap", "/data/sensor/pcap"},
                                                                         {"logs", "/data/sensor/logs"}};

// Whether each path exists, one "path yes|no" line each.
std::string existence(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths)
    s += "if [ -e '" + p + "' ] || [ -L '" + p + "' ]; then echo '" + p + " yes'; else echo '" + p +
         " no'; fi\n";
  return s;
}

// What a finished purge leaves of the distribution, the Sensor's data, the neighbours and the record.
std::string afterPurge(const Distro& d) {
  std::vector<std::string> paths = {"/usr/local/bin/" + d.name, "/var/lib/rancher/" + d.name,
                                    "/data/sensor/pcap", "/data/sensor/logs",
                                    "/opt/sablewire/purge-in-progress"};
  if (d.name == "rke2") {
    paths.insert(paths.end(), {"/etc/rancher", "/etc/cni", "/opt/cni/bin", "/var/lib/kubelet",
                               "/etc/systemd/system/rke2-server.service"});
  }
  paths.insert(paths.end(), {"/var/lib/rancher/" + d.name + "-other/keep", "/data/other/keep", "/etc/victim",
                             "/etc/victim2"});
  return existence(paths);
}

std::string expectedAfterPurge(const Distro& d) {
  std::string gone = "/usr/local/bin/" + d.name + " no\n/var/lib/rancher/" + d.name +
                     " no\n/data/sensor/pcap no\n/data/sensor/logs no\n/opt/sablewire/purge-in-progress no\n";
  if (d.name == "rke2") {
    gone +=
        "/etc/rancher no\n/etc/cni no\n/opt/cni/bin no\n/var/lib/kubelet no\n"
        "/etc/systemd/system/rke2-server.service no\n";
  }
  return gone + "/var/lib/rancher/" + d.name + "-other/keep yes\n/data/other/keep yes\n/etc/victim yes\n" +
         "/etc/victim2 yes\n";
}

// The same paths on a host the purge did not touch.
std::string untouched(const Distro& d) {
  std::string all =
      "/usr/local/bin/" + d.name + " yes\n/var/lib/rancher/" + d.name +
      " yes\n/data/sensor/pcap yes\n/data/sensor/logs yes\n/opt/sablewire/purge-in-progress no\n";
  if (d.name == "rke2") {
    all +=
        "/etc/rancher yes\n/etc/cni yes\n/opt/cni/bin yes\n/var/lib/kubelet yes\n"
        "/etc/systemd/system/rke2-server.service yes\n";
  }
  return all + "/var/lib/rancher/" + d.name + "-other/keep yes\n/data/other/keep yes\n/etc/victim yes\n" +
         "/etc/victim2 yes\n";
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = KubeAPIFixture::start();
    ASSERT_TRUE(started) << started.error().message();
    f = std::move(*started);
  }
  // The Sensor's pods, as the cluster lists them.
  void putPods(json pods) {
    pods.insert(
        pods.begin(),
        json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "sablewire-sensor"}}}});
    auto st = f->putObjects(pods);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::unique_ptr<KubeAPIFixture> f;
};

// Host paths that climb out through "..", pass a link planted under /data, or hold another mounted file
// system are refused and counted; the Sensor's plain directories go after the distribution.
TEST_F(PurgeTest, RemovesOnlyTheSensorsDirectoriesAndCountsEveryRefusal) {
  putPods(json::array(
      {pod("core", kSensorVolumes),
       pod("hostile",
           {{"up", "/data/../etc/victim"}, {"through", "/data/link/victim2"}, {"gone", "/data/gone"}}),
       pod("disk", {{"scratch", "/data/scratch"}})}));
  for (const Distro& d : {kK3s, kRKE2}) {
    SCOPED_TRACE(d.name);
    SandboxSession s(host(d, *f));
    ASSERT_TRUE(s.ok());
    RunResult setup = s.run({"/bin/sh", "-c",
                             "set -e; ln -s /etc /data/link\n"
                             "mkdir -p /data/scratch/mnt; mount -t tmpfs sablewire-test /data/scratch/mnt\n"
                             "echo kept > /data/scratch/mnt/disk-file\n"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    RunResult purge = s.runTool({"-v", "sensor", "purge"});
    EXPECT_EQ(purge.status, 1) << purge.err;
    EXPECT_TRUE(has(purge.err, "failed to remove 3 directories. Sensor purge failed")) << purge.err;
    const std::string warn = "WARN  failed to delete hostpathvolume sablewire-sensor/";
    for (const std::string& line :
         {warn + "up at path /data/../etc/victim: remove /data/../etc/victim: a path with an empty, \".\" or "
                 "\"..\" part or a trailing \"/\" is not removed\n",
          warn + "through at path /data/link/victim2: remove /data/link/victim2: /data/link is a symbolic "
                 "link, not followed\n",
          warn + "scratch at path /data/scratch: remove /data/scratch/mnt: a file system is mounted there\n",
          std::string("DEBUG failed to stat hostpathvolume sablewire-sensor/gone at path /data/gone: ")}) {
      EXPECT_TRUE(has(purge.err, line)) << line << purge.err;
    }
    EXPECT_FALSE(has(purge.err, "removed hostpathvolume sablewire-sensor/gone")) << purge.err;
    EXPECT_TRUE(has(purge.err, "removed hostpathvolume sablewire-sensor/pcap at path /data/sensor/pcap\n"))
        << purge.err;
    RunResult after = s.run({"/bin/sh", "-c",
                             existence({"/data/scratch/mnt/disk-file", "/data/link", "/data/sensor/pcap",
                                        "/usr/local/bin/" + d.name, "/etc/victim", "/etc/victim2"})});
    EXPECT_EQ(after.out,
              "/data/scratch/mnt/disk-file yes\n/data/link yes\n/data/sensor/pcap no\n/usr/local/bin/" +
                  d.name + " no\n/etc/victim yes\n/etc/victim2 yes\n");
  }
}

// A cluster that cannot be asked leaves the host as it was: nothing stopped, nothing removed, no record.
TEST_F(PurgeTest, ClusterApiDownLeavesTheHostUntouched) {
  putPods(json::array({pod("core", kSensorVolumes)}));
  ASSERT_TRUE(f->config({{"fail",
                          {{{"path_regex", "/namespaces/sablewire-sensor/pods$"},
                            {"status", 503},
                            {"message", "the server is shutting down"}}}}}));
  for (const Distro& d : {kK3s, kRKE2}) {
    SCOPED_TRACE(d.name);
    Sandbox sb = host(d, *f);
    sb.after = "cat /run/calls 2>/dev/null; echo '---'; " + afterPurge(d);
    RunResult r = runTool({"sensor", "purge"}, sb);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err,
                    "problem retrieving host path volumes: failed to read pods from namespace: the server is "
                    "shutting down"))
        << r.err;
    EXPECT_EQ(r.after, "---\n" + untouched(d)) << "nothing was called or removed";
  }
}

// Without its uninstall script K3s is stopped and nothing is removed, the Sensor's data included.
TEST_F(PurgeTest, K3sWithoutUninstallScriptOnlyStops) {
  putPods(json::array({pod("core", kSensorVolumes)}));
  Sandbox sb = host(kK3s, *f);
  sb.files.erase("/usr/local/bin/k3s-uninstall.sh");
  sb.after = "cat /run/calls; echo '---'; " + afterPurge(kK3s);
  RunResult r = runTool({"-v", "sensor", "purge"}, sb);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "purged sensor")) << r.err;
  EXPECT_FALSE(has(r.err, "removed 2 hostpath volumes")) << r.err;
  EXPECT_EQ(r.after,
            "systemctl stop k3s\nk3s-killall\n---\n/usr/local/bin/k3s yes\n/var/lib/rancher/k3s yes\n"
            "/data/sensor/pcap yes\n/data/sensor/logs yes\n/opt/sablewire/purge-in-progress no\n"
            "/var/lib/rancher/k3s-other/keep yes\n/data/other/keep yes\n/etc/victim yes\n/etc/victim2 yes\n");
}

// RKE2's fixed directories are removed without entering a file system mounted below them: the purge
// stops there, naming the mount point, and the mount's files stay.
TEST_F(PurgeTest, RKE2StopsAtAMountBelowARemovedDirectory) {
  putPods(json::array({pod("core", kSensorVolumes)}));
  SandboxSession s(host(kRKE2, *f));
  ASSERT_TRUE(s.ok());
  RunResult setup = s.run({"/bin/sh", "-c",
                           "set -e; mkdir -p /var/lib/kubelet/plugins/csi\n"
                           "mount -t tmpfs sablewire-test /var/lib/kubelet/plugins/csi\n"
                           "echo kept > /var/lib/kubelet/plugins/csi/disk-file\n"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  RunResult purge = s.runTool({"sensor", "purge"});
  EXPECT_EQ(purge.status, 1);
  EXPECT_TRUE(has(purge.err,
                  "could not remove directory /var/lib/kubelet: remove /var/lib/kubelet/plugins/csi: a file "
                  "system is mounted there"))
      << purge.err;
  RunResult after = s.run({"/bin/sh", "-c",
                           existence({"/var/lib/kubelet/plugins/csi/disk-file", "/var/lib/kubelet/pods",
                                      "/etc/cni", "/var/lib/rancher/rke2", "/data/sensor/pcap"})});
  EXPECT_EQ(after.out,
            "/var/lib/kubelet/plugins/csi/disk-file yes\n/var/lib/kubelet/pods no\n/etc/cni no\n"
            "/var/lib/rancher/rke2 yes\n/data/sensor/pcap yes\n");
}

// The tool is killed right after each step that changes the host; the next purge (the cluster's API is
// gone with the stop) finishes from the record and leaves what an uninterrupted purge leaves.
TEST_F(PurgeTest, KilledAfterAnyStepTheNextPurgeFinishes) {
  putPods(json::array({pod("core", kSensorVolumes)}));
  struct Case {
    Distro d;
    std::string killAt;   // the fake that kills the tool right after its step; empty: no kill
    std::string partial;  // shell lines run between the runs (a removal done half-way)
  };
  const std::vector<Case> cases = {
      {kK3s, "", ""},
      {kK3s, "systemctl stop", ""},
      {kK3s, "killall", ""},
      {kK3s, "uninstall", ""},
      {kK3s, "uninstall", "rm -rf /data/sensor/logs /data/sensor/pcap/2024\n"},
      {kRKE2, "", ""},
      {kRKE2, "systemctl stop", ""},
      {kRKE2, "killall", ""},
      {kRKE2, "systemctl disable", ""},
      {kRKE2, "systemctl daemon-reload", ""},
      {kRKE2, "systemctl daemon-reload", "rm -f /usr/local/bin/rke2; rm -rf /data/sensor/pcap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.name + " killed after " + (c.killAt.empty() ? "nothing" : c.killAt));
    SandboxSession s(host(c.d, *f));
    ASSERT_TRUE(s.ok());
    if (!c.killAt.empty()) {
      RunResult arm = s.run({"/bin/sh", "-c", "echo '" + c.killAt + "' > /run/kill-at"});
      ASSERT_EQ(arm.status, 0) << arm.err;
      RunResult killed = s.runTool({"-v", "sensor", "purge"});
      ASSERT_NE(killed.status, 0) << killed.err;
      EXPECT_FALSE(has(killed.err, "purged sensor")) << killed.err;
      RunResult between = s.run({"/bin/sh", "-c",
                                 "[ ! -e /run/kill-at ] || echo 'not killed'\n" + c.partial +
                                     existence({"/opt/sablewire/purge-in-progress"})});
      EXPECT_EQ(between.out, "/opt/sablewire/purge-in-progress yes\n") << between.err;
    }
    RunResult purge = s.runTool({"-v", "sensor", "purge"});
    EXPECT_EQ(purge.status, 0) << purge.err;
    EXPECT_TRUE(has(purge.err, "purged sensor")) << purge.err;
    EXPECT_EQ(has(purge.err, "resuming an interrupted purge"), !c.killAt.empty()) << purge.err;
    RunResult after = s.run({"/bin/sh", "-c", afterPurge(c.d)});
    EXPECT_EQ(after.out, expectedAfterPurge(c.d)) << purge.err;
  }
}

}  // namespace
}  // namespace sw::e2e
