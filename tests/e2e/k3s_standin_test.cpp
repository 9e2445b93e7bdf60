// The K3s development stand-in on a sandboxed host, with the host's real containerd: server start-up,
// restart, image import, crictl pulls, ctr tags, etcd snapshots and the containerd configuration.
#include <gtest/gtest.h>

#include <string>

#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

// Starts the executable named by SW_K3S_STANDIN inside a sandbox and checks what it reports. Each
// test writes a shell script that runIsolated puts behind the shared prelude and runs with
// /bin/sh. The scripts print marks such as "--- nodes" before a result, and the test looks for the
// mark and the expected lines together in the captured output. Configuration and registry files go
// into the Sandbox before the run, because the server reads them when it starts. Scripts call
// wait_ready after every start_server and before any query.
const std::string kStandin = SW_K3S_STANDIN;

// Directory of make_image_archive.py, which the prelude's archive() calls by its path in the
// source tree.
std::string standinDir() { return sourceDir() + "/standin/host"; }

// Shell helpers for the scripts below: the stand-in installed as /usr/local/bin/k3s, a server started
// in the background and awaited, archives made from image references.
std::string prelude() {
  // With set -e the first failing command ends the script, so a broken step shows up as a non-zero
  // r.status. Commands that are meant to fail therefore need "|| status=$?" or similar, as
  // stop_server does around wait. wait_ready wants the kubeconfig file and the whole word Ready;
  // grep -w keeps NotReady from counting. It pauses 0.1 s a round and gives up once i passes 900,
  // so after at least 90 s, printing the server log. images() drops the bare sha256: names and
  // sorts the rest, which gives the tests a fixed order to compare.
  return "set -e\n"
         "cp '" +
         kStandin +
         "' /usr/local/bin/k3s\n"
         "K3S=/usr/local/bin/k3s\n"
         "SOCK=/run/k3s/containerd/containerd.sock\n"
         "start_server() { $K3S server >>/run/k3s-server.log 2>&1 & SERVER=$!; }\n"
         "wait_ready() {\n"
         "  i=0\n"
         "  until [ -f /etc/rancher/k3s/k3s.yaml ] && $K3S kubectl get nodes 2>/dev/null | grep -qw Ready; "
         "do\n"
         "    i=$((i+1)); if [ $i -gt 900 ]; then echo 'server did not come up'; cat /run/k3s-server.log; "
         "exit 1; fi\n"
         "    sleep 0.1\n"
         "  done\n"
         "}\n"
         "stop_server() { kill -TERM $SERVER; status=0; wait $SERVER || status=$?; echo \"server exited "
         "$status\"; }\n"
         "archive() { out=$1; shift; python3 '" +
         standinDir() +
         "/make_image_archive.py' \"$out\" \"$@\"; }\n"
         "api() { curl -sS --cacert /var/lib/rancher/k3s/server/tls/ca.crt "
         "--cert /var/lib/rancher/k3s/server/tls/client.crt --key /var/lib/rancher/k3s/server/tls/client.key "
         "-H 'Content-Type: application/json' \"$@\"; }\n"
         "images() { ctr -a $SOCK -n k8s.io images ls -q | grep -v ^sha256: | sort; }\n";
}

// Runs a script in the sandbox on a network of its own (containerd serves 127.0.0.1:10010 and the API
// stand-in 6443); whatever it starts ends with the sandbox.
RunResult runIsolated(const std::string& script, Sandbox sb = {}) {
  // The sandbox was passed by value, so these additions do not reach the caller's object. A
  // network per run lets tests reuse fixed ports such as 6443 without meeting each other's
  // servers.
  sb.privateNetwork = true;
  // /usr/local/bin is not on this path, so scripts must call the installed executable as $K3S and
  // not as plain k3s. A bare ctr or containerd is looked up in the host's directories.
  sb.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  // The prelude has to come first: it sets -e and defines the functions that the script calls.
  return runInSandbox({"/bin/sh", "-c", prelude() + script}, sb);
}

// The text becomes the server's config.yaml, with mode 0600. The sandbox is returned unstarted, so
// a test can still add files or environment entries before it passes it to runIsolated.
Sandbox withConfig(const std::string& configYaml) {
  Sandbox sb;
  sb.files["/etc/rancher/k3s/config.yaml"] = {configYaml, 0600};
  return sb;
}

// The image directory is filled before the server starts, since the import is part of its
// start-up. It holds a compressed archive behind a symbolic link, a plain tar, a text file and an
// archive that must be refused, so one start covers the accepted and the rejected kinds.
TEST(K3sStandinTest, ServerComesUpWithNodeImagesKubeconfigAndTokens) {
  Sandbox sb =
      withConfig("node-name: sensor-1\ndata-dir: /var/lib/rancher/k3s\ncluster-cidr: 10.42.0.0/16\n");
  // The sed expression swaps an age in whole seconds, with the spaces around it, for " AGE ", so
  // "master   12s   v1.23" becomes "master AGE v1.23". --long=26 sets a window of 2^26 bytes, the
  // 64 MiB named below. grep -c prints its count but exits 1 when that is 0, which ends the script
  // under set -e; the last count is expected to be 0 and so carries "|| true".
  RunResult r = runIsolated(
      "mkdir -p /opt/sablewire /var/lib/rancher/k3s/agent/images\n"
      "archive /run/sensor.tar "
      "registry.sablewire.example/sablewire/engineering/velmora/sablewire-kafka:b0d8248f-arm64\n"
      "zstd -q /run/sensor.tar -o /opt/sablewire/images.tar.zst\n"
      "ln -s /opt/sablewire/images.tar.zst /var/lib/rancher/k3s/agent/images/images.tar.zst\n"
      "archive /var/lib/rancher/k3s/agent/images/k3s-airgap-images.tar docker.io/rancher/mirrored-pause:3.6\n"
      "echo 'not an archive' > /var/lib/rancher/k3s/agent/images/README\n"
      // A 64 MiB window is over the importer's 32 MiB limit: logged, not imported, and the server runs on.
      "archive /run/wide.tar docker.io/rancher/klipper-lb:v0.3.5\n"
      "zstd -q --long=26 -c < /run/wide.tar > /var/lib/rancher/k3s/agent/images/wide.tar.zst\n"
      "start_server\n"
      "wait_ready\n"
      "echo '--- nodes'; $K3S kubectl get nodes | sed -E 's/ +[0-9]+s +/ AGE /'\n"
      "echo '--- kubeconfig'; stat -c %a /etc/rancher/k3s/k3s.yaml; grep -c 'server: https://127.0.0.1:6443' "
      "/etc/rancher/k3s/k3s.yaml\n"
      "echo '--- images'; images\n"
      "echo '--- import errors'; grep -c 'Error encountered while importing "
      "/var/lib/rancher/k3s/agent/images/wide.tar.zst' /run/k3s-server.log\n"
      "echo '--- containerd'; $K3S ctr version | grep -c Server:\n"
      "echo '--- crictl.yaml'; cat /var/lib/rancher/k3s/agent/etc/crictl.yaml\n"
      "echo '--- tokens'; stat -c %a /var/lib/rancher/k3s/server/token; "
      "grep -Ec '^K10[0-9a-f]{64}::server:[0-9a-f]{32}$' /var/lib/rancher/k3s/server/token; "
      "ls /var/lib/rancher/k3s/server/agent-token 2>&1 | grep -c 'No such file'\n"
      "echo '--- exe'; readlink /proc/$SERVER/exe; cat /proc/$SERVER/comm\n"
      "stop_server\n"
      "echo '--- after'; ps -e -o comm= | grep -cE '^(containerd|python3)$' || true\n",
      sb);
  // Checked first and with both streams in the message: after an early exit the later marks are
  // absent, and the searches below would say little about the cause.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The header keeps its column widths while the row has single spaces around AGE, because sed
  // rewrote only the row.
  EXPECT_NE(r.out.find("--- nodes\n"
                       "NAME       STATUS   ROLES                  AGE   VERSION\n"
                       "sensor-1   Ready    control-plane,master AGE v1.23.14+k3s1\n"),
            std::string::npos)
      << r.out;
  // First the file mode, then the number of lines that name the local API address.
  EXPECT_NE(r.out.find("--- kubeconfig\n600\n1\n"), std::string::npos) << r.out;
  // The expected text runs unbroken from the images mark to the next one, so it also proves that
  // nothing else was listed: neither the refused klipper-lb image nor anything from README. The 1
  // under import errors is the number of log lines about wide.tar.zst.
  EXPECT_NE(
      r.out.find("--- images\n"
                 "docker.io/rancher/mirrored-pause:3.6\n"
                 "registry.sablewire.example/sablewire/engineering/velmora/sablewire-kafka:b0d8248f-arm64\n"
                 "--- import errors\n1\n"
                 "--- containerd\n1\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--- crictl.yaml\nruntime-endpoint: unix:///run/k3s/containerd/containerd.sock\n"),
            std::string::npos)
      << r.out;
  // No agent token configured: K3s v1.23 writes no agent-token file.
  EXPECT_NE(r.out.find("--- tokens\n600\n1\n1\n"), std::string::npos) << r.out;
  // As K3s does, the server re-executes from its unpacked copy: /proc/PID/exe names that, not the installed
  // executable (the migration finds K3s there).
  EXPECT_NE(r.out.find("--- exe\n/var/lib/rancher/k3s/data/standin-v1.23.14-k3s1/bin/k3s\nk3s\n"),
            std::string::npos)
      << r.out;
  // The exit status comes from wait, so the server has ended before ps counts. The 0 means that no
  // process named containerd or python3 outlived it.
  EXPECT_NE(r.out.find("server exited 0\n--- after\n0\n"), std::string::npos) << r.out;
}

// Debian's kubectl (unpacked into the build tree) and the stand-in's own `kubectl get nodes` print the
// same table (ages aside), NotReady first while the readiness delay runs.
TEST(K3sStandinTest, GetNodesMatchesKubectlAndTurnsReady) {
  // The path is fixed at compile time. Without this check a missing kubectl would only show as an
  // empty second table, as the script throws its error output away.
  ASSERT_EQ(::access(SW_KUBECTL, X_OK), 0)
      << SW_KUBECTL << " is missing: the build tree's configuration unpacks it";
  Sandbox sb = withConfig("node-name: sensor-1\n");
  // Holds the node at NotReady long enough for the script's first listing to catch that state.
  sb.env.push_back("SW_K3S_STANDIN_NODE_READY_DELAY=4");
  // The loop saves each listing in /run/nodes and prints the one that ended it. A fresh query at
  // that point could already show Ready. wait_ready then passes only when the status has changed,
  // and both tables are taken after that.
  RunResult r = runIsolated(
      "start_server\n"
      "until $K3S kubectl get nodes >/run/nodes 2>&1 && grep -q sensor-1 /run/nodes; do sleep 0.1; done\n"
      "echo '--- first'; sed -E 's/ +[0-9]+s +/ AGE /' /run/nodes\n"
      "wait_ready\n"
      "echo '--- ours'; $K3S kubectl get nodes | sed -E 's/ +[0-9]+s +/ AGE /'\n"
      "echo '--- kubectl'; KUBECONFIG=/etc/rancher/k3s/k3s.yaml " SW_KUBECTL
      " get nodes 2>/dev/null"
      " | sed -E 's/ +[0-9]+s +/ AGE /'\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The STATUS column grows with its longest value: NotReady plus three spaces is 11 characters,
  // and so is STATUS plus five. In the Ready table the same column is 9 wide.
  EXPECT_NE(r.out.find("--- first\nNAME       STATUS     ROLES                  AGE   VERSION\n"
                       "sensor-1   NotReady   control-plane,master AGE v1.23.14+k3s1\n"),
            std::string::npos)
      << r.out;
  // 9 is the length of "--- ours\n", so the text starts right after the mark; the next line cuts
  // it at the following mark.
  auto ours = r.out.substr(r.out.find("--- ours\n") + 9);
  ours = ours.substr(0, ours.find("--- kubectl"));
  // 12 is the length of "--- kubectl\n". This part runs to the end of the output, so the kubectl
  // listing must stay the script's last section.
  auto theirs = r.out.substr(r.out.find("--- kubectl\n") + 12);
  EXPECT_EQ(ours, theirs);
  // Equality alone would also hold for two empty tables, or for two that both say NotReady.
  EXPECT_NE(ours.find("sensor-1   Ready "), std::string::npos) << ours;
}

// One object is added and one add-on is deleted before the restart. That covers both directions:
// the server must bring back what was created and must not recreate what was removed.
TEST(K3sStandinTest, RestartKeepsTheClusterObjects) {
  Sandbox sb = withConfig("node-name: sensor-1\n");
  // start_server sets SERVER again, so the last stop_server ends the second process. On the second
  // wait_ready a kubeconfig from the first run can already be in place, and then the node listing
  // alone decides when to go on.
  RunResult r = runIsolated(
      "start_server; wait_ready\n"
      "api -X POST https://127.0.0.1:6443/api/v1/namespaces/default/configmaps "
      "-d '{\"metadata\":{\"name\":\"kept\"},\"data\":{\"k\":\"v\"}}' >/dev/null\n"
      "api -X DELETE https://127.0.0.1:6443/apis/apps/v1/namespaces/kube-system/deployments/metrics-server "
      ">/dev/null\n"
      "stop_server\n"
      "start_server; wait_ready\n"
      "echo '--- configmap'; api https://127.0.0.1:6443/api/v1/namespaces/default/configmaps/kept | "
      "python3 -c 'import json,sys; print(json.load(sys.stdin)[\"data\"])'\n"
      "echo '--- deployments'; api https://127.0.0.1:6443/apis/apps/v1/namespaces/kube-system/deployments | "
      "python3 -c 'import json,sys; print(sorted(i[\"metadata\"][\"name\"] for i in "
      "json.load(sys.stdin)[\"items\"]))'\n"
      "echo '--- nodes'; $K3S kubectl get nodes | wc -l\n"
      "stop_server\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- configmap\n{'k': 'v'}\n"), std::string::npos) << r.out;
  // The list is sorted in Python, so the order does not depend on the server. metrics-server must
  // be absent.
  EXPECT_NE(r.out.find("--- deployments\n['coredns', 'local-path-provisioner']\n"), std::string::npos)
      << r.out;
  // Two lines are the header and one node: the restart did not register a second node.
  EXPECT_NE(r.out.find("--- nodes\n2\n"), std::string::npos) << r.out;
}

// The K3s v1.23 cluster the tool expects: the older discovery form and K3s's own kube-system add-ons.
TEST(K3sStandinTest, ClusterAnswersAsK3s123WithItsAddOns) {
  // The Accept header asks for aggregated discovery, so an answer of kind APIGroupList shows that
  // the server kept to the older form. In the loop curl does not fail on an HTTP error status, so
  // each path gets a line with its code, such as "200 " and the path, and one missing object does
  // not hide the others.
  RunResult r = runIsolated(
      "start_server; wait_ready\n"
      "echo '--- version'; api https://127.0.0.1:6443/version | python3 -c 'import json,sys; "
      "print(json.load(sys.stdin)[\"gitVersion\"])'\n"
      "echo '--- discovery'; api -H 'Accept: "
      "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList' "
      "https://127.0.0.1:6443/apis | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"kind\"])'\n"
      "for p in apis/apps/v1/namespaces/kube-system/deployments/coredns "
      "apis/apps/v1/namespaces/kube-system/deployments/local-path-provisioner "
      "apis/apps/v1/namespaces/kube-system/deployments/metrics-server "
      "api/v1/namespaces/kube-system/services/kube-dns "
      "api/v1/namespaces/kube-system/serviceaccounts/coredns "
      "apis/apiregistration.k8s.io/v1/apiservices/v1beta1.metrics.k8s.io; do\n"
      "  api -o /dev/null -w \"%{http_code} $p\\n\" https://127.0.0.1:6443/$p\n"
      "done\n",
      {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- version\nv1.23.14+k3s1\n--- discovery\nAPIGroupList\n"), std::string::npos)
      << r.out;
  // Repeats the paths of the script's loop. Keep the two lists equal: a path added only here is
  // never found, and one added only there is never checked.
  for (const char* p : {"apis/apps/v1/namespaces/kube-system/deployments/coredns",
                        "apis/apps/v1/namespaces/kube-system/deployments/local-path-provisioner",
                        "apis/apps/v1/namespaces/kube-system/deployments/metrics-server",
                        "api/v1/namespaces/kube-system/services/kube-dns",
                        "api/v1/namespaces/kube-system/serviceaccounts/coredns",
                        "apis/apiregistration.k8s.io/v1/apiservices/v1beta1.metrics.k8s.io"}) {
    // The line break after the path makes the match end where the path ends.
    EXPECT_NE(r.out.find(std::string("200 ") + p + "\n"), std::string::npos) << p << "\n" << r.out;
  }
}

TEST(K3sStandinTest, CtrTagsInKubernetesNamespace) {
  // The tag command names neither a socket nor a namespace, while images() asks the K3s socket for
  // the k8s.io namespace. The new name can only appear in that list if $K3S ctr picked both by
  // itself.
  RunResult r = runIsolated(
      "mkdir -p /var/lib/rancher/k3s/agent/images\n"
      "archive /var/lib/rancher/k3s/agent/images/busybox.tar "
      "docker.io/rancher/mirrored-library-busybox:1.34.1\n"
      "start_server; wait_ready\n"
      "$K3S ctr images tag docker.io/rancher/mirrored-library-busybox:1.34.1 "
      "rancher/mirrored-library-busybox:1.34.1\n"
      "echo '--- images'; images\n",
      {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both names are expected: tagging adds a reference and leaves the first in place.
  EXPECT_NE(r.out.find("--- images\ndocker.io/rancher/mirrored-library-busybox:1.34.1\n"
                       "rancher/mirrored-library-busybox:1.34.1\n"),
            std::string::npos)
      << r.out;
}

// Only an etcd datastore can be snapshotted; cluster-init moves the server onto one, as the migration
// to RKE2 does before it takes its snapshot.
TEST(K3sStandinTest, EtcdSnapshotNeedsClusterInitAndWritesTheObjects) {
  Sandbox sb = withConfig("node-name: sensor-1\n");
  // The first save is meant to fail. Its pipeline ends with grep, so set -e does not see the
  // failure, and "unexpected" is printed if the message is missing. The two saves also cover both
  // option forms, --name=value and --name value. sed replaces only a final run of nine or more
  // digits, so the 7 and the 1 inside the file name stay. The Python line reads the snapshot as
  // JSON and lists its Deployments.
  RunResult r = runIsolated(
      "start_server; wait_ready\n"
      "echo '--- before'; $K3S etcd-snapshot save --name=rke-migration-7 --dir=/opt/sablewire/etcd-snapshots "
      "2>&1 | grep -o 'etcd database not found.*' || echo unexpected\n"
      "stop_server\n"
      "printf 'node-name: sensor-1\\ncluster-init: true\\n' >/etc/rancher/k3s/config.yaml\n"
      "start_server; wait_ready\n"
      "echo '--- save'; $K3S etcd-snapshot save --name rke-migration-7 --dir /opt/sablewire/etcd-snapshots "
      ">/dev/null 2>&1 && echo saved\n"
      "ls /opt/sablewire/etcd-snapshots | sed -E 's/[0-9]{9,}$/TIME/'\n"
      "python3 -c 'import json,glob; d=json.load(open(glob.glob(\"/opt/sablewire/etcd-snapshots/*\")[0]));"
      " print(sorted(o[\"metadata\"][\"name\"] for o in d[\"objects\"] if o[\"kind\"]==\"Deployment\"))'\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- before\netcd database not found in /var/lib/rancher/k3s/server/db/etcd\n"),
            std::string::npos)
      << r.out;
  // "saved" is printed only if the command succeeded. The single file name after it also shows
  // that the refused attempt left no file behind.
  EXPECT_NE(r.out.find("--- save\nsaved\nrke-migration-7-sensor-1-TIME\n"
                       "['coredns', 'local-path-provisioner', 'metrics-server']\n"),
            std::string::npos)
      << r.out;
}

// A pull with nothing serving the mirror fails non-zero, and the reason names the mirror that
// containerd read from our files and the repository path after the rewrite.
TEST(K3sStandinTest, CrictlPullFailsWithTheReason) {
  Sandbox sb;
  // The pattern turns rancher/mirrored-pause into kube-sensor/rancher-mirrored-pause. This script
  // starts nothing on port 5999, so the connection must fail.
  sb.files["/etc/rancher/k3s/registries.yaml"] = {
      "mirrors:\n"
      "  docker.io:\n"
      "    endpoint:\n"
      "      - http://127.0.0.1:5999\n"
      "    rewrite:\n"
      "      \"^rancher/(.*)\": \"kube-sensor/rancher-$1\"\n",
      0600};
  // "|| status=$?" keeps set -e from ending the script at the expected failure. The error text
  // goes to a file first and is then printed after the status, so the checks find both in r.out.
  RunResult r = runIsolated(
      "start_server; wait_ready\n"
      "status=0\n"
      "$K3S crictl --debug --config=/var/lib/rancher/k3s/agent/etc/crictl.yaml pull "
      "docker.io/rancher/mirrored-pause:3.6 >/run/out 2>/run/err || status=$?\n"
      "echo \"--- status $status\"; cat /run/err\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- status 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FATA[0000] pulling image: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.0.1:5999"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("docker.io/kube-sensor/rancher-mirrored-pause:3.6"), std::string::npos) << r.out;
}

// A pull through a mirror that serves the image under the rewritten repository only: containerd asks
// the mirror for the rewritten path, and the image is stored under the name that was asked for.
TEST(K3sStandinTest, CrictlPullGoesThroughTheMirrorWithTheRewrite) {
  // These programs are optional on the host, so their absence skips the test and does not fail it.
  if (::access("/usr/bin/docker-registry", X_OK) != 0 || ::access("/usr/bin/skopeo", X_OK) != 0) {
    GTEST_SKIP() << "docker-registry and skopeo are needed";
  }
  Sandbox sb;
  sb.files["/etc/rancher/k3s/registries.yaml"] = {
      "mirrors:\n"
      "  docker.io:\n"
      "    endpoint:\n"
      "      - http://127.0.0.1:5000\n"
      "    rewrite:\n"
      "      \"^rancher/(.*)\": \"kube-sensor/rancher-$1\"\n",
      0600};
  // The address must match the endpoint in registries.yaml above, or containerd would ask a port
  // that nobody serves.
  sb.files["/etc/docker/registry/standin.yml"] = {
      "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n    rootdirectory: /run/registry\n"
      "http:\n  addr: 127.0.0.1:5000\n",
      0644};
  // The registry starts in the background, so the first copies may be refused. The loop tries up
  // to 100 times with 0.1 s between and prints skopeo's last error if the hundredth fails. The
  // image is pushed only under the rewritten path, so a pull that skipped the rewrite would find
  // nothing there.
  RunResult r = runIsolated(
      "docker-registry serve /etc/docker/registry/standin.yml >/run/registry.log 2>&1 &\n"
      "archive /run/pause.tar docker.io/rancher/mirrored-pause:3.6\n"
      "start_server; wait_ready\n"
      "i=0; until skopeo --insecure-policy copy --quiet --dest-tls-verify=false "
      "docker-archive:/run/pause.tar "
      "docker://127.0.0.1:5000/kube-sensor/rancher-mirrored-pause:3.6 2>/run/skopeo.err; do\n"
      "  i=$((i+1)); [ $i -lt 100 ] || { cat /run/skopeo.err; exit 1; }; sleep 0.1; done\n"
      "status=0\n"
      "$K3S crictl --config=/var/lib/rancher/k3s/agent/etc/crictl.yaml pull "
      "docker.io/rancher/mirrored-pause:3.6 "
      ">/run/out 2>/run/err || status=$?\n"
      "echo \"--- status $status\"; cat /run/out /run/err\n"
      "echo '--- images'; images | sed -E 's/sha256:[0-9a-f]{64}/sha256:DIGEST/'\n"
      "echo '--- asked'; grep -oE '(GET|HEAD) /v2/[^ ?]*/manifests/[^ ?]*' /run/registry.log | sort -u\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- status 0\nImage is up to date for docker.io/rancher/mirrored-pause:3.6\n"),
            std::string::npos)
      << r.out;
  // Reaching from the images mark to the next one, this shows that no kube-sensor name was stored.
  // The digest is masked by sed, since only its form matters here.
  EXPECT_NE(r.out.find("--- images\ndocker.io/rancher/mirrored-pause:3.6\n"
                       "docker.io/rancher/mirrored-pause@sha256:DIGEST\n--- asked\n"),
            std::string::npos)
      << r.out;
  // Taken from the registry's own log, so it proves which path was requested and not just that the
  // pull worked.
  EXPECT_NE(r.out.find("HEAD /v2/kube-sensor/rancher-mirrored-pause/manifests/3.6\n"), std::string::npos)
      << r.out;
}

// The template as the tool writes it (ours, the headers block appended) and a registries.yaml with
// every part filled: the host's containerd starts on the rendered file and reads back each value.
TEST(K3sStandinTest, RenderedConfigurationIsWhatContainerdReads) {
  // The headers table is appended after the template's own text, and the check at the end expects
  // containerd to read it as part of the registry settings.
  const std::string tmpl = readText(sourceDir() + "/assets/containerd/config.toml.tmpl") +
                           "\n# Allow pulling from ECR via QZT JWS Endpoint\n"
                           "[plugins.\"io.containerd.grpc.v1.cri\".registry.headers]\n"
                           "Signature = [\"sig-123\"]\n"
                           "Instance-uuid = [\"0b0e2a0c-1111-2222-3333-444455556666\"]\n";
  Sandbox sb = withConfig("node-name: sensor-1\n");
  sb.files["/var/lib/rancher/k3s/agent/etc/containerd/config.toml.tmpl"] = {tmpl, 0600};
  // The password mixes characters that are special in YAML or TOML. After C++ and YAML unescaping
  // it is q"uo:te#hash\back, a line break, then line. The unquoted 1234 is a number in YAML but
  // must reach containerd as text.
  sb.files["/etc/rancher/k3s/registries.yaml"] = {
      "mirrors:\n"
      "  docker.io:\n"
      "    endpoint:\n"
      "      - https://testing-jws.cloud.sablewire.example\n"
      "    rewrite:\n"
      "      \"^rancher/(.*)\": \"kube-sensor/rancher-$1\"\n"
      "  registry.sablewire.example:\n"
      "    endpoint:\n"
      "      - registry.sablewire.example\n"
      "configs:\n"
      "  registry.sablewire.example:\n"
      "    auth:\n"
      "      username: robot\n"
      "      password: \"q\\\"uo:te#hash\\\\back\\nline\"\n"
      "  plain.example:\n"
      "    auth:\n"
      "      password: 1234\n",
      0600};
  // containerd parses the rendered file and dumps what it understood, so the Python part checks
  // values and not the layout of the file. The quotes around EOF stop the shell from expanding
  // anything in the Python code.
  RunResult r = runIsolated(
      "start_server; wait_ready\n"
      "containerd -c /var/lib/rancher/k3s/agent/etc/containerd/config.toml config dump >/run/dump\n"
      "python3 - <<'EOF'\n"
      "import tomllib\n"
      "cri = tomllib.load(open('/run/dump', 'rb'))['plugins']['io.containerd.grpc.v1.cri']\n"
      "reg = cri['registry']\n"
      "print('stream', cri['stream_server_address'], cri['stream_server_port'])\n"
      "print('sandbox', cri['sandbox_image'])\n"
      "print('snapshotter', cri['containerd']['snapshotter'])\n"
      "print('runc', cri['containerd']['runtimes']['runc']['runtime_type'])\n"
      "print('cni', cri['cni']['conf_dir'])\n"
      "print('mirror', reg['mirrors']['docker.io']['endpoint'])\n"
      "print('auth', repr(reg['configs']['registry.sablewire.example']['auth']['password']))\n"
      "print('numeric', repr(reg['configs']['plain.example']['auth']['password']))\n"
      "print('headers', reg['headers'])\n"
      "EOF\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // repr() prints the password with its backslash doubled and its line break as \n, and the C++
  // literal escapes those again. The dump lists Instance-uuid before Signature, the reverse of the
  // template, and the expected text follows the dump.
  EXPECT_NE(r.out.find("stream 127.0.0.1 10010\n"
                       "sandbox docker.io/rancher/mirrored-pause:3.6\n"
                       "snapshotter overlayfs\n"
                       "runc io.containerd.runc.v2\n"
                       "cni /var/lib/rancher/k3s/agent/etc/cni/net.d\n"
                       "mirror ['https://testing-jws.cloud.sablewire.example']\n"
                       "auth 'q\"uo:te#hash\\\\back\\nline'\n"
                       "numeric '1234'\n"
                       "headers {'Instance-uuid': ['0b0e2a0c-1111-2222-3333-444455556666'], 'Signature': "
                       "['sig-123']}\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace sw::e2e
