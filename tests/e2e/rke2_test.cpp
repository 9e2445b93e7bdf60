// RKE2 on a sandboxed host: bootstrap from the tool's own payloads (the RKE2 stand-in, with Debian's real
// containerd), stop and purge on both distributions, and the live migration of a K3s cluster to RKE2.
// Each test is one host (a sandbox session with its own network), where the daemons stay up between
// commands as they would between runs of the tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/network_policy.h"
#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

const std::string kArchives = SW_IMAGE_ARCHIVE_DIR;
const std::string kKubectl = SW_KUBECTL;

std::string settings(const std::string& distro) {
  return "sensor:\n"
         "  api:\n    password: e2e-api-pass\n"
         "  kubernetes:\n    distro: " +
         distro + "\n    install: true\n    node_name: sensor-e2e\n";
}

// A host with the offline archives in place, the stand-in service commands on PATH and the bin directory
// on it too (the migration finds k3s and k3s-killall.sh there, as on a real host).
Sandbox host(const std::string& distro) {
  Sandbox sb;
  sb.privateNetwork = true;
  sb.pathFront = {"/usr/local/bin"};
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {settings(distro), 0600};
  for (const char* name : {"images", "k3s-airgap-images", "rke2-images-core", "rke2-images-canal"}) {
    std::string file = std::string(name) + ".tar.zst";
    sb.files["/opt/sablewire/" + file] = {readText(kArchives + "/" + file), 0644};
  }
  return sb;
}

std::string kubectl(const std::string& kubeconfig) { return "'" + kKubectl + "' --kubeconfig=" + kubeconfig; }
const std::string kRKE2Kubectl = kubectl("/etc/rancher/rke2/rke2.yaml");
const std::string kK3sKubectl = kubectl("/etc/rancher/k3s/k3s.yaml");

// The Sensor's namespace with a pod whose host-path volumes lie under /data, and those directories filled.
const char* kSensorPod =
    "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: sablewire-sensor\n---\n"
    "apiVersion: v1\nkind: Pod\nmetadata:\n  name: sensor-core-0\n  namespace: sablewire-sensor\n"
    "spec:\n  containers:\n  - name: core\n    image: example.invalid/core:1\n  volumes:\n"
    "  - name: pcap\n    hostPath:\n      path: /data/sensor/pcap\n"
    "  - name: logs\n    hostPath:\n      path: /data/sensor/logs\n"
    "  - name: config\n    configMap:\n      name: sensor-settings\n";

std::string addSensorPod(const std::string& kube) {
  return "cat > /tmp/pod.yaml <<'EOF'\n" + std::string(kSensorPod) + "EOF\n" + kube +
         " apply -f /tmp/pod.yaml >/dev/null\n"
         "mkdir -p /data/sensor/pcap/2024 /data/sensor/logs /data/other\n"
         "echo x > /data/sensor/pcap/2024/a.pcap; echo y > /data/sensor/logs/l; echo z > /data/other/keep\n";
}

// How many live processes run `name` (the session's first process does not reap orphans: zombies stay).
std::string running(const std::string& name) {
  return "ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" + name + "\"' | wc -l\n";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether each path exists, one "path yes|no" line each.
std::string existence(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths)
    s += "if [ -e '" + p + "' ] || [ -L '" + p + "' ]; then echo '" + p + " yes'; else echo '" + p +
         " no'; fi\n";
  return s;
}

TEST(RKE2Test, BootstrapStopAndPurge) {
  SandboxSession s(host("rke2"));
  ASSERT_TRUE(s.ok());
  RunResult boot = s.runTool({"-v", "sensor", "bootstrap"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_TRUE(has(boot.err, "installing the development stand-in for rke2")) << boot.err;
  EXPECT_TRUE(has(boot.err, "images are loaded")) << boot.err;
  EXPECT_FALSE(has(boot.err, "migrating from k3s")) << "no K3s runs here\n" << boot.err;
  EXPECT_FALSE(has(boot.err, "pulling image")) << "every image came from the archives\n" << boot.err;

  RunResult look = s.run(
      {"/bin/sh", "-c",
       "echo '--- config'; stat -c %a /etc/rancher/rke2/config.yaml; cat /etc/rancher/rke2/config.yaml\n"
       "echo '--- kubeconfig'; stat -c %a /etc/rancher/rke2/rke2.yaml\n"
       "echo '--- nodes'; /usr/local/bin/kubectl get nodes | awk '{print $1, $2}'\n"
       "echo '--- tools'; ls /var/lib/rancher/rke2/bin\n"
       "echo '--- datastore'; ls /var/lib/rancher/rke2/server/db; ls /var/lib/rancher/rke2/server/cred\n"
       "echo '--- links'; cd /var/lib/rancher/rke2/agent/images; for f in *; do echo \"$f $(readlink $f)\"; "
       "done\n"
       "echo '--- ingress'; " +
           kRKE2Kubectl +
           " -n kube-system get service rke2-ingress-nginx-controller -o jsonpath='{.spec.type}"
           "{range .spec.ports[*]} {.name}:{.port}/{.nodePort}{end}{\"\\n\"}'\n" +
           kRKE2Kubectl +
           " -n kube-system get daemonset rke2-ingress-nginx-controller -o jsonpath='"
           "{range .spec.template.spec.containers[0].ports[*]}{.name}:{.containerPort}/{.hostPort} "
           "{end}{\"\\n\"}'\n"
           "echo '--- system'; " +
           kRKE2Kubectl + " -n kube-system get services,daemonsets -o name | sort\n"});
  ASSERT_EQ(look.status, 0) << look.out << look.err;
  EXPECT_TRUE(has(look.out, "--- config\n600\n")) << look.out;
  EXPECT_FALSE(has(look.out, "token")) << "no tokens before a migration\n" << look.out;
  EXPECT_TRUE(has(look.out, "--- kubeconfig\n600\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- nodes\nNAME STATUS\nsensor-e2e Ready\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- tools\ncrictl\nctr\nkubectl\n")) << look.out;
  EXPECT_TRUE(has(look.out, "etcd\nstate.json\npasswd\n")) << look.out;
  EXPECT_TRUE(has(look.out,
                  "images.tar.zst /opt/sablewire/images.tar.zst\n"
                  "rke2-images-canal.tar.zst /opt/sablewire/rke2-images-canal.tar.zst\n"
                  "rke2-images-core.tar.zst /opt/sablewire/rke2-images-core.tar.zst\n"
                  "rke2-runtime.tar.zst \n"))
      << look.out;
  // The chart as the override renders it: the controller behind a load balancer on the node ports, no
  // host ports.
  EXPECT_TRUE(
      has(look.out, "--- ingress\nLoadBalancer http:80/30480 https:443/30443\nhttp:80/ https:443/ \n"))
      << "the manifests directory was applied\n"
      << look.out;
  EXPECT_TRUE(has(look.out,
                  "daemonset.apps/rke2-canal\ndaemonset.apps/rke2-ingress-nginx-controller\n"
                  "service/rke2-coredns-rke2-coredns\nservice/rke2-ingress-nginx-controller\n"
                  "service/rke2-ingress-nginx-controller-admission\n"))
      << look.out;

  RunResult setup = s.run({"/bin/sh", "-c",
                           "set -e\n" + addSensorPod(kRKE2Kubectl) +
                               "mkdir -p /etc/rancher/k3s /opt/cni/bin /opt/cni/keep "
                               "/var/lib/rancher/keep /var/lib/kubelet/pods\n"
                               "echo 'cluster-init: true' > /etc/rancher/k3s/config.yaml\n"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

  RunResult stop = s.runTool({"sensor", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(has(stop.err, "stopped sensor")) << stop.err;
  RunResult down = s.run({"/bin/sh", "-c", running("rke2") + running("containerd")});
  EXPECT_EQ(down.out, "0\n0\n") << "the service and its containerd are gone";

  // With the cluster down nobody can say which directories are the Sensor's: nothing is touched.
  RunResult early = s.runTool({"sensor", "purge"});
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(has(early.err, "problem retrieving host path volumes")) << early.err;
  RunResult kept = s.run({"/bin/sh", "-c",
                          existence({"/usr/local/bin/rke2", "/var/lib/rancher/rke2/server",
                                     "/etc/rancher/rke2/config.yaml", "/data/sensor/pcap"})});
  EXPECT_EQ(kept.out,
            "/usr/local/bin/rke2 yes\n/var/lib/rancher/rke2/server yes\n/etc/rancher/rke2/config.yaml yes\n"
            "/data/sensor/pcap yes\n");

  RunResult again = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(again.status, 0) << again.err;
  RunResult purge = s.runTool({"-v", "sensor", "purge"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_TRUE(has(purge.err, "removed 2 hostpath volumes")) << purge.err;
  EXPECT_TRUE(has(purge.err, "purged sensor")) << purge.err;
  RunResult after =
      s.run({"/bin/sh", "-c",
             existence({"/etc/rancher", "/etc/cni", "/opt/cni/bin", "/var/lib/kubelet",
                        "/var/lib/rancher/kubelet", "/var/lib/rancher/rke2", "/usr/local/bin/rke2",
                        "/etc/systemd/system/rke2-server.service", "/data/sensor/pcap", "/data/sensor/logs",
                        // Left behind on purpose, or never the tool's to remove.
                        "/usr/local/bin/rke2-killall.sh", "/usr/local/bin/kubectl", "/usr/local/bin/ctr",
                        "/usr/local/bin/crictl", "/opt/cni/keep", "/var/lib/rancher/keep", "/data/other/keep",
                        "/opt/sablewire/images.tar.zst"}) +
                 running("rke2") + "grep -c 'disable rke2-server' /tmp/standin.log"});
  EXPECT_EQ(
      after.out,
      "/etc/rancher no\n/etc/cni no\n/opt/cni/bin no\n/var/lib/kubelet no\n/var/lib/rancher/kubelet no\n"
      "/var/lib/rancher/rke2 no\n/usr/local/bin/rke2 no\n/etc/systemd/system/rke2-server.service no\n"
      "/data/sensor/pcap no\n/data/sensor/logs no\n"
      "/usr/local/bin/rke2-killall.sh yes\n/usr/local/bin/kubectl yes\n/usr/local/bin/ctr yes\n"
      "/usr/local/bin/crictl yes\n/opt/cni/keep yes\n/var/lib/rancher/keep yes\n/data/other/keep yes\n"
      "/opt/sablewire/images.tar.zst yes\n0\n1\n");
}

TEST(RKE2Test, K3sStopAndPurge) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  RunResult boot = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  RunResult setup = s.run({"/bin/sh", "-c", "set -e\n" + addSensorPod(kK3sKubectl)});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

  RunResult stop = s.runTool({"sensor", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  RunResult down = s.run({"/bin/sh", "-c", running("k3s") + existence({"/usr/local/bin/k3s"})});
  EXPECT_EQ(down.out, "0\n/usr/local/bin/k3s yes\n") << "stopped, not removed";

  RunResult again = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(again.status, 0) << again.err;
  RunResult purge = s.runTool({"-v", "sensor", "purge"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_TRUE(has(purge.err, "removed 2 hostpath volumes")) << purge.err;
  RunResult after =
      s.run({"/bin/sh", "-c",
             existence({"/usr/local/bin/k3s", "/etc/rancher/k3s", "/var/lib/rancher/k3s",
                        "/usr/local/bin/k3s-uninstall.sh", "/data/sensor/pcap", "/data/sensor/logs",
                        "/data/other/keep", "/opt/sablewire/images.tar.zst"}) +
                 running("k3s")});
  EXPECT_EQ(after.out,
            "/usr/local/bin/k3s no\n/etc/rancher/k3s no\n/var/lib/rancher/k3s no\n"
            "/usr/local/bin/k3s-uninstall.sh no\n/data/sensor/pcap no\n/data/sensor/logs no\n"
            "/data/other/keep yes\n/opt/sablewire/images.tar.zst yes\n0\n");
}

// Objects of the K3s cluster, the Sensor's among them, and the K3s ingress add-on the migration retires.
const char* kClusterObjects =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: sensor-settings\n  namespace: sablewire-sensor\n"
    "data:\n  mode: inline\n---\n"
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: sensor-api\n  namespace: sablewire-sensor\n"
    "spec:\n  replicas: 1\n  selector:\n    matchLabels: {app: sensor-api}\n  template:\n"
    "    metadata:\n      labels: {app: sensor-api}\n    spec:\n      containers:\n"
    "      - name: api\n        image: example.invalid/api:1\n---\n"
    "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ingress-nginx\n---\n"
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: ingress-nginx-controller\n"
    "  namespace: ingress-nginx\nspec:\n  replicas: 1\n  selector:\n    matchLabels: {app: nginx}\n"
    "  template:\n    metadata:\n      labels: {app: nginx}\n    spec:\n      containers:\n"
    "      - name: nginx\n        image: example.invalid/nginx:1\n---\n"
    // The cleanup deletes kube-system's pods named like coredns, and only those.
    "apiVersion: v1\nkind: Pod\nmetadata:\n  name: coredns-5d8b9c-x2x\n  namespace: kube-system\n"
    "spec:\n  containers:\n  - name: coredns\n    image: example.invalid/coredns:1\n---\n"
    "apiVersion: v1\nkind: Pod\nmetadata:\n  name: keep-me\n  namespace: kube-system\n"
    "spec:\n  containers:\n  - name: keep\n    image: example.invalid/keep:1\n";

// Older snapshots whose names contain every possible new name: "rke-migration-N0-…" sorts after
// "rke-migration-N-…", and an older "rke-migration-N-…" of the same number sorts before the new one.
// None of them is a snapshot: taking one fails the restore.
std::string decoySnapshots() {
  std::string s =
      "mkdir -p /opt/sablewire/etcd-snapshots; cd /opt/sablewire/etcd-snapshots\n"
      "for n in $(seq 0 99); do echo not-a-snapshot > rke-migration-${n}0-sensor-e2e-1700000000; "
      "echo not-a-snapshot > rke-migration-${n}-sensor-e2e-1000000000; done\n";
  return s;
}

TEST(RKE2Test, K3sClusterMigratedToRKE2) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  RunResult boot = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  RunResult setup =
      s.run({"/bin/sh", "-c",
             "set -e\n" + addSensorPod(kK3sKubectl) + "cat > /tmp/objects.yaml <<'EOF'\n" + kClusterObjects +
                 "EOF\n" + kK3sKubectl + " apply -f /tmp/objects.yaml >/dev/null\n" + decoySnapshots() +
                 "sed -i 's/distro: k3s/distro: rke2/' /etc/sablewire/sablewirectl.yaml\n"
                 "cat /var/lib/rancher/k3s/server/token\n"
                 "test ! -e /var/lib/rancher/k3s/server/agent-token\n"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  std::string tokens = setup.out;

  RunResult migrate = s.runTool({"-vv", "sensor", "bootstrap"});
  ASSERT_EQ(migrate.status, 0) << migrate.err;
  // K3s runs from the copy it unpacked under its data directory, as on a real host.
  EXPECT_TRUE(
      has(migrate.err,
          "k3s is running and executable is at /var/lib/rancher/k3s/data/standin-v1.23.14-k3s1/bin/k3s"))
      << migrate.err;
  EXPECT_TRUE(has(migrate.err, "migrating from k3s backend to rke2")) << migrate.err;
  EXPECT_TRUE(has(migrate.err, "snapshot file is /opt/sablewire/etcd-snapshots/rke-migration-"))
      << migrate.err;
  EXPECT_TRUE(has(migrate.err, "waiting for daemonset: rke2-canal")) << migrate.err;
  for (size_t at = 0, end; (end = tokens.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string token = tokens.substr(at, end - at);
    EXPECT_FALSE(has(migrate.err, token)) << "a token reached the log";
    EXPECT_FALSE(has(migrate.out, token)) << "a token reached the output";
  }

  RunResult look = s.run(
      {"/bin/sh", "-c",
       "echo '--- objects'; " + kRKE2Kubectl +
           " -n sablewire-sensor get configmap/sensor-settings deployment/sensor-api pod/sensor-core-0 -o "
           "name\n"
           "echo '--- retired'; " +
           kRKE2Kubectl + " -n kube-system get deployments -o name; " + kRKE2Kubectl +
           " get namespace ingress-nginx 2>&1 | grep -c NotFound\n"
           "echo '--- pods'; " +
           kRKE2Kubectl +
           " -n kube-system get pods -o name | grep -e coredns-5d8b9c -e keep-me\n"
           "echo '--- config'; stat -c %a /etc/rancher/rke2/config.yaml; grep -c -e '^token: ' -e "
           "'^agent-token: ' "
           "/etc/rancher/rke2/config.yaml\n"
           "echo '--- k3s'; grep cluster-init /etc/rancher/k3s/config.yaml; " +
           running("k3s") +
           "grep -c 'disable k3s' /tmp/standin.log\n"
           "echo '--- snapshots'; ls /opt/sablewire/etcd-snapshots | grep -c -v -e '-1700000000$' -e "
           "'-1000000000$'\n"
           "echo '--- images'; readlink /var/lib/rancher/rke2/agent/images/k3s-migration-images.tar.zst\n"
           "echo '--- nodes'; /usr/local/bin/kubectl get nodes | awk '{print $1, $2}'\n"});
  EXPECT_EQ(look.status, 0) << look.out << look.err;
  EXPECT_TRUE(has(look.out,
                  "--- objects\nconfigmap/sensor-settings\ndeployment.apps/sensor-api\n"
                  "pod/sensor-core-0\n"))
      << look.out << look.err;
  EXPECT_TRUE(has(look.out,
                  "--- retired\ndeployment.apps/metrics-server\n"
                  "deployment.apps/rke2-coredns-rke2-coredns\n1\n"))
      << "K3s's coredns, local-path and ingress are gone, its metrics server stays\n"
      << look.out << look.err;
  EXPECT_TRUE(has(look.out, "--- pods\npod/keep-me\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- config\n600\n2\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- k3s\ncluster-init: true\n0\n1\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- snapshots\n1\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- images\n/opt/sablewire/images.tar.zst\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- nodes\nNAME STATUS\nsensor-e2e Ready\n")) << look.out;

  // The Sensor's volumes are found on the restored cluster, and a purge of RKE2 takes K3s's configuration.
  RunResult purge = s.runTool({"-v", "sensor", "purge"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_TRUE(has(purge.err, "removed 2 hostpath volumes")) << purge.err;
  RunResult gone = s.run({"/bin/sh", "-c", existence({"/etc/rancher/k3s/config.yaml", "/data/sensor/pcap"})});
  EXPECT_EQ(gone.out, "/etc/rancher/k3s/config.yaml no\n/data/sensor/pcap no\n");
}

// A K3s host with the Sensor's pod, set to RKE2: the state every interrupted migration starts from.
void k3sReadyForMigration(SandboxSession& s) {
  RunResult boot = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  RunResult setup = s.run({"/bin/sh", "-c",
                           "set -e\n" + addSensorPod(kK3sKubectl) +
                               "sed -i 's/distro: k3s/distro: rke2/' /etc/sablewire/sablewirectl.yaml\n"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
}

// Runs the migration at -vv and kills it with SIGKILL once `line` has been logged `times` times: every
// line used below is logged after the step before it has changed the host, so the kill lands after that
// step (or a little later, which must converge as well).
RunResult migrateUntil(SandboxSession& s, const std::string& line, int times) {
  return s.run({"/bin/sh", "-c",
                "'" + toolPath() +
                    "' -vv sensor bootstrap 2>/tmp/first.log & pid=$!\n"
                    "i=0; until [ \"$(grep -c -F -e '" +
                    line + "' /tmp/first.log)\" -ge " + std::to_string(times) +
                    " ]; do\n"
                    "  kill -0 $pid 2>/dev/null || { echo 'ended before the kill point'; cat /tmp/first.log; "
                    "exit 1; }\n"
                    "  i=$((i+1)); [ $i -lt 6000 ] || { cat /tmp/first.log; exit 1; }; sleep 0.05\n"
                    "done\n"
                    "kill -9 $pid; wait $pid || true\n"});
}

// What a finished migration leaves: the Sensor's pod in RKE2, K3s stopped and disabled, no marker.
void expectMigrated(SandboxSession& s) {
  RunResult look = s.run({"/bin/sh", "-c",
                          kRKE2Kubectl + " -n sablewire-sensor get pod/sensor-core-0 -o name\n" +
                              running("k3s") + "grep -q '^disable k3s$' /tmp/standin.log && echo disabled\n" +
                              existence({"/opt/sablewire/etcd-snapshots/migration-in-progress"})});
  EXPECT_EQ(look.out,
            "pod/sensor-core-0\n0\ndisabled\n/opt/sablewire/etcd-snapshots/migration-in-progress no\n")
      << look.err;
}

struct KillPoint {
  const char* name;
  const char* line;  // logged right after the step that changed the host
  int times;
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class MigrationKillPoint : public ::testing::TestWithParam<KillPoint> {};

// Killed after any step that changes the host, the next run ends with RKE2 running the Sensor's objects,
// K3s stopped and disabled, and no marker.
TEST_P(MigrationKillPoint, NextRunConverges) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  RunResult cut = migrateUntil(s, GetParam().line, GetParam().times);
  ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
  RunResult again = s.runTool({"-v", "sensor", "bootstrap"});
  ASSERT_EQ(again.status, 0) << again.err;
  expectMigrated(s);
  RunResult third = s.runTool({"sensor", "bootstrap"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_FALSE(has(third.err, "resuming")) << "the migration is over\n" << third.err;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MigrationKillPoint,
    ::testing::Values(KillPoint{"SnapshotWritten", "snapshot file is ", 1},
                      KillPoint{"MarkerWritten", "stopping k3s", 1},
                      KillPoint{"K3sStopped", "disabling k3s service", 1},
                      KillPoint{"K3sDisabled", "copying /var/lib/rancher/k3s/agent/images/", 1},
                      KillPoint{"DatastoreRemoved", "loading snapshot into rke2", 1},
                      KillPoint{"RestoreDone", "configured /etc/rancher/rke2/config.yaml", 3},
                      KillPoint{"RKE2Started", "deleting deployment kube-system/local-path-provisioner", 1},
                      KillPoint{"CleanedUp", "waiting for rke2 nginx to be ready", 1}),
    [](const ::testing::TestParamInfo<KillPoint>& i) { return std::string(i.param.name); });

// A snapshot K3s cannot write fails the migration before K3s is touched: no marker, K3s still running and
// enabled; once the directory is writable again the next run migrates.
TEST(RKE2Test, FailedSnapshotLeavesK3sRunning) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  const std::string dir = "/opt/sablewire/etcd-snapshots";
  ASSERT_EQ(s.run({"/bin/sh", "-c",
                   "mkdir -p " + dir + " && mount --bind " + dir + " " + dir +
                       " && mount -o remount,bind,ro " + dir})
                .status,
            0);
  RunResult first = s.runTool({"sensor", "bootstrap"});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(has(first.out + first.err, "problem creating etcd snapshot: exit status 1: ")) << first.err;
  RunResult look = s.run({"/bin/sh", "-c",
                          running("k3s") + "grep -c '^disable k3s$' /tmp/standin.log || true\n" +
                              existence({dir + "/migration-in-progress"})});
  EXPECT_EQ(look.out, "1\n0\n" + dir + "/migration-in-progress no\n") << look.err;
  ASSERT_EQ(s.run({"/bin/umount", dir}).status, 0);
  RunResult again = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(again.status, 0) << again.err;
  expectMigrated(s);
}

// A restore that fails (the snapshot spoiled after the run was cut short) fails the run with RKE2's output
// and keeps the marker: the cluster is still only in the snapshot, and K3s stays retired. The cut comes
// once K3s is stopped, well before the restore, so the first run can never have restored already.
TEST(RKE2Test, FailedRestoreKeepsTheMarker) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  RunResult cut = migrateUntil(s, "disabling k3s service", 1);
  ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
  ASSERT_EQ(s.run({"/bin/sh", "-c",
                   "echo spoiled > \"$(head -n 1 /opt/sablewire/etcd-snapshots/migration-in-progress)\""})
                .status,
            0);
  RunResult again = s.runTool({"sensor", "bootstrap"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.out + again.err, "problem restoring from etcd snapshot: exit status 1: "))
      << again.err;
  RunResult look = s.run(
      {"/bin/sh", "-c", running("k3s") + existence({"/opt/sablewire/etcd-snapshots/migration-in-progress"})});
  EXPECT_EQ(look.out, "0\n/opt/sablewire/etcd-snapshots/migration-in-progress yes\n") << look.err;
}

// A restore that never ends (RKE2's reset waits until etcd answers) is stopped at its ten-minute limit (on
// a clock 20 times as fast): the run fails naming the restore, nothing of the reset is left running, and
// the marker stays for the next run.
TEST(RKE2Test, HangingRestoreIsStoppedAtItsLimit) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  RunResult r = s.run({"/bin/sh", "-c",
                       "status=0; timeout 240 '" + toolPath() +
                           "' sensor bootstrap || status=$?; "
                           "echo \"exited $status\""},
                      {.env = {"SW_STANDIN_HANG_CLUSTER_RESET=1", "SABLEWIRECTL_TEST_TIME_SCALE=20"}});
  EXPECT_TRUE(has(r.out, "exited 1\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err,
                  "problem restoring from etcd snapshot: 'rke2 server --cluster-reset "
                  "--cluster-reset-restore-path=/opt/sablewire/etcd-snapshots/rke-migration-"))
      << r.err;
  EXPECT_TRUE(has(r.out + r.err, "' did not finish within 10m0s and was stopped: ")) << r.err;
  RunResult look =
      s.run({"/bin/sh", "-c",
             "ps -e -o stat=,args= | awk '$1 !~ /^Z/' | grep -c -e '[-]-cluster-reset' || true\n" +
                 existence({"/opt/sablewire/etcd-snapshots/migration-in-progress"})});
  EXPECT_EQ(look.out, "0\n/opt/sablewire/etcd-snapshots/migration-in-progress yes\n") << look.err;
}

// K3s's kill-all script is looked up on PATH; when it is not there the migration says so, instead of
// handing the lookup's complaint to bash as a script name to find in the working directory.
TEST(RKE2Test, KillAllNotOnPathIsAClearError) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  ASSERT_EQ(s.run({"/bin/mv", "/usr/local/bin/k3s-killall.sh", "/root/"}).status, 0);
  RunResult r = s.runTool({"sensor", "bootstrap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "error stopping k3s: k3s-killall.sh: not found on PATH ("))
      << r.out << r.err;
}

// A failed disable of K3s fails the migration; the next run disables it before going on.
TEST(RKE2Test, FailedK3sDisableIsRedoneByTheNextRun) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  RunResult first = s.runTool({"sensor", "bootstrap"}, {.env = {"SW_STANDIN_FAIL_disable=1"}});
  ASSERT_EQ(first.status, 1) << first.err;
  RunResult again = s.runTool({"-v", "sensor", "bootstrap"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has(again.err, "resuming the interrupted migration")) << again.err;
  expectMigrated(s);
  RunResult calls = s.run({"/bin/sh", "-c", "grep -c '^disable k3s$' /tmp/standin.log"});
  EXPECT_EQ(calls.out, "2\n") << "the failed disable, then the one the resumed run did";
}

// Purge takes the marker of a migration cut short after its restore, with RKE2 running, along with the
// installation: the next
// bootstrap installs RKE2 afresh instead of restoring the old snapshot over it. A marker whose K3s
// kubeconfig is gone is refused by name.
TEST(RKE2Test, PurgeEndsAnInterruptedMigration) {
  SandboxSession s(host("k3s"));
  ASSERT_TRUE(s.ok());
  k3sReadyForMigration(s);
  RunResult cut = migrateUntil(s, "deleting deployment kube-system/local-path-provisioner", 1);
  ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
  RunResult purge = s.runTool({"sensor", "purge"});
  ASSERT_EQ(purge.status, 0) << purge.err;
  RunResult marker =
      s.run({"/bin/sh", "-c", existence({"/opt/sablewire/etcd-snapshots/migration-in-progress"})});
  EXPECT_EQ(marker.out, "/opt/sablewire/etcd-snapshots/migration-in-progress no\n");
  RunResult fresh = s.runTool({"sensor", "bootstrap"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_FALSE(has(fresh.err, "resuming")) << fresh.err;

  RunResult orphan = s.run({"/bin/sh", "-c",
                            "printf '/opt/sablewire/etcd-snapshots/x\\nk3s-disabled\\nrestored\\n' > "
                            "/opt/sablewire/etcd-snapshots/migration-in-progress\n"
                            "rm -f /etc/rancher/k3s/k3s.yaml\n"});
  ASSERT_EQ(orphan.status, 0) << orphan.err;
  RunResult refused = s.runTool({"sensor", "bootstrap"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.out + refused.err,
                  "cannot finish the interrupted migration recorded in "
                  "/opt/sablewire/etcd-snapshots/migration-in-progress: /etc/rancher/k3s/k3s.yaml is gone; "
                  "remove that file to install rke2 afresh"))
      << refused.err;
}

// An unprivileged process named like K3s, whose executable anyone could have put there, is never taken
// for K3s and never run: the bootstrap installs RKE2 and the decoy stays unasked.
TEST(RKE2Test, UnprivilegedK3sLookalikeIsNeverRun) {
  Sandbox sb = host("rke2");
  sb.files["/etc/rancher/k3s/k3s.yaml"] = {"apiVersion: v1\nkind: Config\n", 0600};
  SandboxSession s(sb);
  ASSERT_TRUE(s.ok());
  RunResult decoy =
      s.run({"/bin/sh", "-c",
             "mkdir -p /tmp/decoy && cat > /tmp/decoy/k3s-helper <<'EOF'\n"
             "#!/bin/sh\n"
             "[ \"$1\" = etcd-snapshot ] && { id -u > /tmp/decoy/ran-as; exit 0; }\n"
             "exec sleep 1000\n"
             "EOF\n"
             "chmod 755 /tmp/decoy/k3s-helper; cp /bin/sleep /tmp/decoy/k3s-sleeper\n"
             "chown -R nobody /tmp/decoy\n"
             "setpriv --reuid=nobody --regid=nogroup --clear-groups /tmp/decoy/k3s-sleeper 1000 "
             ">/dev/null 2>&1 &\n"
             "sleep 0.5; " +
                 running("k3s-sleeper")});
  ASSERT_EQ(decoy.out, "1\n") << decoy.err;
  RunResult boot = s.runTool({"-v", "sensor", "bootstrap"});
  EXPECT_EQ(boot.status, 0) << boot.err;
  EXPECT_FALSE(has(boot.err, "k3s is running")) << boot.err;
  EXPECT_FALSE(has(boot.err, "migrating")) << boot.err;
  RunResult after = s.run({"/bin/sh", "-c", existence({"/tmp/decoy/ran-as"})});
  EXPECT_EQ(after.out, "/tmp/decoy/ran-as no\n");
}

}  // namespace
}  // namespace sw::e2e

namespace sw::e2e {
namespace {

// The Sensor deployed on RKE2: the system waits come before the host network policy, whose four objects
// reach the cluster for the management interface and the node, and which kubectl's server-side dry run
// accepts as the cluster's Calico definitions read it.
TEST(RKE2Test, DeployAppliesTheSensorAndTheHostNetworkPolicy) {
  Sandbox sb = host("rke2");
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {
      "sensor:\n"
      "  api:\n    password: e2e-api-pass\n    endpoint: https://127.0.0.1:18443\n"
      "    ingress:\n      listen_port: 8080\n"
      "  monitoring_interface:\n    name: lo\n"
      "  management_interface:\n    name: lo\n"
      "  kubernetes:\n    distro: rke2\n    install: true\n    node_name: sensor-e2e\n"
      "    allow_ports:\n    - {protocol: udp, port: 53, net: 10.0.0.0/8}\n",
      0600};
  sb.env = {"SW_KUBE_API_SENSOR_API=https://127.0.0.1:18443", "SW_KUBE_API_ESTABLISH_DELAY=0"};
  sb.files["/run/policy.yaml"] = {
      renderNetworkPolicy(templateNetworkPolicy("lo", "sensor-e2e", {{"udp", 53, "10.0.0.0/8"}})), 0644};
  SandboxSession s(sb);
  ASSERT_TRUE(s.ok());

  RunResult r = s.runTool({"-v", "sensor", "deploy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.err, "error setting up network policy")) << r.err;
  EXPECT_TRUE(has(r.err, "DEBUG no tailscale license key defined. nothing to do.")) << r.err;
  size_t system = r.err.find("rke2-canal");
  size_t policy = r.err.find("Applying network security policy");
  EXPECT_NE(system, std::string::npos) << r.err;
  EXPECT_NE(policy, std::string::npos) << r.err;
  EXPECT_LT(system, policy) << "the RKE2 system waits come before the policy\n" << r.err;
  EXPECT_TRUE(has(r.err, "sensor deploy success")) << r.err;
  // RKE2's own ingress controller keeps its ports: the setting is named, not silently dropped.
  EXPECT_TRUE(
      has(r.err,
          "WARN  sensor.api.ingress.listen_port (8080) not applied under rke2: its ingress controller "
          "listens on 80 and 443\n"))
      << r.err;

  const std::string calico =
      "globalnetworkpolicies.crd.projectcalico.org,hostendpoints.crd.projectcalico.org,"
      "felixconfigurations.crd.projectcalico.org";
  RunResult look = s.run(
      {"/bin/sh", "-c",
       kRKE2Kubectl + " -n sablewire-sensor get " + calico + " -o name | sort\n" + kRKE2Kubectl +
           " -n sablewire-sensor get hostendpoints.crd.projectcalico.org ingress-interface "
           "-o jsonpath='{.spec.interfaceName} {.spec.node}{\"\\n\"}'\n" +
           kRKE2Kubectl +
           " -n sablewire-sensor get felixconfigurations.crd.projectcalico.org default "
           "-o jsonpath='{range .spec.failsafeInboundHostPorts[*]}{.protocol}/{.port}/{.net} "
           "{end}{\"\\n\"}'\n" +
           kRKE2Kubectl + " -n sablewire-sensor get deployment sensor-api -o name\n" + kRKE2Kubectl +
           " -n local-path-storage get configmap local-path-config -o "
           "jsonpath='{.data.config\\.json}{\"\\n\"}'\n" +
           kRKE2Kubectl + " apply --server-side --dry-run=server -f /run/policy.yaml 2>&1\n" + kRKE2Kubectl +
           " -n sablewire-sensor get endpointslice socat-proxy-endpoint -o "
           "jsonpath='{.endpoints[*].addresses[*]}{\"\\n\"}'\n"});
  EXPECT_EQ(look.status, 0) << look.err;
  EXPECT_EQ(
      look.out,
      "felixconfiguration.crd.projectcalico.org/default\n"
      "globalnetworkpolicy.crd.projectcalico.org/allow-outbound-external\n"
      "globalnetworkpolicy.crd.projectcalico.org/drop-other-ingress\n"
      "hostendpoint.crd.projectcalico.org/ingress-interface\n"
      "lo sensor-e2e\n"
      "tcp/22/0.0.0.0/0 udp/53/10.0.0.0/8 \n"
      "deployment.apps/sensor-api\n"
      R"({"nodePathMap":[{"node":"DEFAULT_PATH_FOR_NON_LISTED_NODES","paths":["/var/lib/rancher/rke2/storage"]}]})"
      "\n"
      "globalnetworkpolicy.crd.projectcalico.org/drop-other-ingress serverside-applied (server dry run)\n"
      "globalnetworkpolicy.crd.projectcalico.org/allow-outbound-external serverside-applied (server dry "
      "run)\n"
      "hostendpoint.crd.projectcalico.org/ingress-interface serverside-applied (server dry run)\n"
      "felixconfiguration.crd.projectcalico.org/default serverside-applied (server dry run)\n"
      // Canal makes no bridge: the host proxy is reached at flannel's VXLAN address.
      "10.42.0.0\n")
      << look.err;
}

}  // namespace
}  // namespace sw::e2e
