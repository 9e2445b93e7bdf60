// Our K3s installation script (rendered as the installer renders it), the kill-all and uninstall
// scripts it writes, the appliance stop script and the stand-in service managers, on a sandboxed host
// with a network of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text_template.h"
#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

const std::string kStandin = SW_K3S_STANDIN;

std::string standinBin() { return sourceDir() + "/standin/host/bin"; }

// Only the kubelet's directory varies between tests. A template that fails to render records a
// test failure and yields an empty script, so the caller goes on and fails later as well.
std::string renderedInstallScript(const std::string& kubeletDir = "/var/lib/kubelet") {
  auto text = renderTemplate("k3s.sh", readText(sourceDir() + "/assets/scripts/k3s.sh.tmpl"),
                             {{"DataDir", "/var/lib/rancher/k3s"},
                              {"KubletRootDir", "/var/lib/rancher/kubelet"},
                              {"KubeletDir", kubeletDir},
                              {"CNIDataDir", "/var/lib/rancher/cni"}});
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// The environment the installer gives the script (nothing of the caller's own), plus `extra`.
std::string installCommand(const std::string& extra, const std::string& path) {
  // env -i clears everything, including the exported log path, so PATH and SW_STANDIN_LOG are
  // given again. `extra` follows the defaults because the later assignment of a name wins:
  // INSTALL_K3S_SKIP_START=false replaces the earlier true. The string ends with the script's
  // path, so callers can append arguments or redirections.
  return "env -i INSTALL_K3S_SELINUX_WARN=true INSTALL_K3S_SKIP_DOWNLOAD=true "
         "INSTALL_K3S_SKIP_SELINUX_RPM=true "
         "INSTALL_K3S_SKIP_START=true INSTALL_K3S_BIN_DIR=/usr/local/bin PATH=/usr/local/bin:" +
         path + " SW_STANDIN_LOG=/run/standin.log " + extra + " /usr/local/bin/k3s.sh";
}

// Under set -e an unexpected failure ends the script with a non-zero status, which the tests
// assert on. pgrep -c and grep -c print 0 but exit with 1 when nothing matches, hence the "||
// true" in report. wait_ready gives up after 900 pauses of 0.1 s, so after at least 90 seconds.
const char* kHelpers =
    "set -e\n"
    "touch /run/standin.log\n"
    "export SW_STANDIN_LOG=/run/standin.log\n"
    "K3S=/usr/local/bin/k3s\n"
    "wait_ready() {\n"
    "  i=0\n"
    "  until [ -f /etc/rancher/k3s/k3s.yaml ] && $K3S kubectl get nodes 2>/dev/null | grep -qw Ready; do\n"
    "    i=$((i+1)); if [ $i -gt 900 ]; then echo 'server did not come up'; exit 1; fi; sleep 0.1\n"
    "  done\n"
    "}\n"
    // A process that looks like a containerd shim of K3s (its path), with a child of its own.
    "fake_shim() {\n"
    "  mkdir -p /var/lib/rancher/k3s/data/abc123/bin\n"
    "  ln -sf /bin/sh /var/lib/rancher/k3s/data/abc123/bin/containerd-shim-runc-v2\n"
    "  /var/lib/rancher/k3s/data/abc123/bin/containerd-shim-runc-v2 -c 'sleep 1000 & wait' >/dev/null 2>&1 "
    "&\n"
    "  sleep 0.2\n"
    "}\n"
    "fake_mounts() {\n"
    "  for d in /run/k3s/containerd/io.containerd.runtime.v2.task/k8s.io/abc/rootfs /run/netns/cni-1234; do\n"
    "    mkdir -p $d; mount -t tmpfs sablewire-test $d\n"
    "  done\n"
    "}\n"
    "report() {\n"
    "  echo \"--- sleep $(pgrep -c -x sleep || true) shim $(pgrep -c -f containerd-shim || true)"
    " k3s $(pgrep -c -x k3s || true) containerd $(pgrep -c -x containerd || true)\"\n"
    "  echo \"--- mounts $(grep -c sablewire-test /proc/self/mounts || true)\"\n"
    "  ls -d /run/netns/cni-1234 /run/k3s/containerd/io.containerd.runtime.v2.task/k8s.io/abc/rootfs "
    "2>/dev/null || true\n"
    "}\n";

// Runs `script` on a network of its own (the kill-all script changes interfaces and packet-filter
// rules) with the stand-in at /usr/local/bin/k3s and the rendered installation script at
// /usr/local/bin/k3s.sh. The script runs from a file: the scripts under test pick processes by their
// command lines, which must not hold the test's own text.
RunResult runIsolated(const std::string& script, Sandbox sb = {}) {
  // The sandbox is passed by value, so the settings and files added here do not reach the caller's
  // copy.
  sb.privateNetwork = true;
  // A test that rendered the script with other values has already put it in place, and it must not
  // be replaced by the default one.
  if (!sb.files.count("/usr/local/bin/k3s.sh"))
    sb.files["/usr/local/bin/k3s.sh"] = {renderedInstallScript(), 0755};
  // The helpers come first so that set -e and the log file are in place before the copy and the
  // test's own commands run.
  sb.files["/run/sw-test.sh"] = {
      std::string(kHelpers) + "cp '" + kStandin + "' /usr/local/bin/k3s\n" + script, 0755};
  sb.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return runInSandbox({"/bin/sh", "/run/sw-test.sh"}, sb);
}

// Inputs come first, then the expected results. An empty `calls` is a check too: it says that
// systemctl was not called at all.
struct InstallCase {
  std::string name;
  std::string before;  // shell commands run before the script
  std::string env;     // extra environment of the script
  std::string path;    // PATH after the bin directory
  int status;
  std::vector<std::string> outputHas;
  std::string calls;  // what systemctl was asked, in order
  std::string files;  // `ls` of the unit, env file, links and scripts afterwards
};

TEST(K3sInstallScriptTest, HostKindsAndSwitches) {
  const std::string systemd = standinBin() + ":/opt/fakebin:/usr/sbin:/usr/bin";
  const std::string noSystemctl = "/opt/fakebin:/usr/sbin:/usr/bin";
  const std::string hideSystemctl = "rm -f /usr/bin/systemctl /bin/systemctl\n";
  // ctr is listed because the test puts it there beforehand. kubectl is missing because the one in
  // /opt/fakebin keeps the script from making that link.
  const std::string allFiles =
      "/etc/systemd/system/k3s.service\n/etc/systemd/system/k3s.service.env\n/usr/local/bin/crictl\n"
      "/usr/local/bin/ctr\n/usr/local/bin/k3s-killall.sh\n/usr/local/bin/k3s-uninstall.sh\n";
  const std::string scriptsAndLinks =
      "/usr/local/bin/crictl\n/usr/local/bin/ctr\n/usr/local/bin/k3s-killall.sh\n/usr/local/bin/"
      "k3s-uninstall.sh\n";
  // The rows that expect status 1 list only the ctr the test itself provided and no systemctl
  // calls: the script must give up before it writes a link, a unit or a script. The rows that
  // expect 0 differ in which systemctl calls follow the first daemon-reload.
  const std::vector<InstallCase> cases = {
      {"systemd host: unit written and enabled, not started",
       "",
       "",
       systemd,
       0,
       {"Creating /usr/local/bin/crictl symlink to k3s",
        "Skipping /usr/local/bin/kubectl symlink to k3s, command exists in PATH at /opt/fakebin/kubectl",
        "Skipping /usr/local/bin/ctr symlink to k3s, already exists", "Skipping installation of SELinux RPM"},
       "daemon-reload\nenable /etc/systemd/system/k3s.service\ndaemon-reload\n",
       allFiles},
      {"appliance switch: unit written, neither enabled nor started",
       "",
       "INSTALL_K3S_SKIP_ENABLE=true",
       systemd,
       0,
       {"systemd: Creating service file /etc/systemd/system/k3s.service"},
       "daemon-reload\n",
       allFiles},
      {"start not skipped: enabled, then started through the unit",
       "",
       "INSTALL_K3S_SKIP_START=false",
       systemd,
       0,
       {"systemd: Starting k3s"},
       "daemon-reload\nenable /etc/systemd/system/k3s.service\ndaemon-reload\nrestart k3s\n",
       allFiles},
      {"runit host: no service of its own",
       hideSystemctl,
       "INSTALL_K3S_SKIP_ENABLE=true",
       noSystemctl,
       0,
       {"runit: /etc/runit found"},
       "",
       scriptsAndLinks},
      {"no supervisor at all",
       hideSystemctl + "umount /etc/runit 2>/dev/null || true; rm -rf /etc/runit\n",
       "",
       noSystemctl,
       1,
       {"Can not find systemd or runit to use as a process supervisor for k3s"},
       "",
       "/usr/local/bin/ctr\n"},
      {"no executable in the bin directory",
       "rm /usr/local/bin/k3s\n",
       "",
       systemd,
       1,
       {"Executable k3s binary not found at /usr/local/bin/k3s"},
       "",
       "/usr/local/bin/ctr\n"},
      {"a download asked for",
       "",
       "INSTALL_K3S_SKIP_DOWNLOAD=false",
       systemd,
       1,
       {"downloading K3s is not supported"},
       "",
       "/usr/local/bin/ctr\n"},
      {"links skipped on request",
       "",
       "INSTALL_K3S_SYMLINK=skip",
       systemd,
       0,
       {"Skipping symlinks to k3s"},
       "daemon-reload\nenable /etc/systemd/system/k3s.service\ndaemon-reload\n",
       "/etc/systemd/system/k3s.service\n/etc/systemd/system/k3s.service.env\n/usr/local/bin/ctr\n"
       "/usr/local/bin/k3s-killall.sh\n/usr/local/bin/k3s-uninstall.sh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.files["/opt/fakebin/kubectl"] = {"#!/bin/sh\nexit 0\n", 0755};
    sb.files["/usr/local/bin/ctr"] = {"#!/bin/sh\nexit 0\n", 0755};  // an existing command stays
    // "|| status=$?" keeps set -e from ending the wrapper when the installation is meant to fail.
    // Its output goes to a file first, so that the status line can be printed ahead of it.
    RunResult r = runIsolated(
        c.before + "status=0\n" + installCommand(c.env, c.path) +
            " >/run/out 2>&1 || status=$?\n"
            "echo \"--- status $status\"; cat /run/out\n"
            "echo '--- calls'; cat /run/standin.log\n"
            "echo '--- files'; ls -d /etc/systemd/system/k3s.service* /usr/local/bin/crictl "
            "/usr/local/bin/ctr /usr/local/bin/kubectl /usr/local/bin/k3s-*.sh 2>/dev/null || true\n",
        sb);
    // This is the status of the wrapper, which must be 0 in every case. The installation's own
    // status is read from the text on the next line.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("--- status " + std::to_string(c.status) + "\n"), std::string::npos) << r.out;
    for (const auto& s : c.outputHas) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // Calls and files are matched as one string. The "--- files" marker directly after the calls
    // means that an extra, missing or reordered systemctl call fails the case.
    EXPECT_NE(r.out.find("--- calls\n" + c.calls + "--- files\n" + c.files), std::string::npos) << r.out;
  }
}

// What the unit, its environment file and the links look like, and that every script written parses.
TEST(K3sInstallScriptTest, WritesUnitEnvironmentLinksAndScripts) {
  Sandbox sb;
  // The words after the script's path become the server's arguments. 'a b' contains a space, so it
  // tests that the quoting survives into ExecStart, and K3S_TOKEN tests that a variable reaches
  // the environment file.
  RunResult r = runIsolated(
      installCommand("K3S_TOKEN=secret-token", standinBin() + ":/usr/sbin:/usr/bin") +
          " server --node-name 'a b' >/dev/null\n"
          "echo '--- unit'; grep -E '^(Type|KillMode|ExecStart|EnvironmentFile)=' "
          "/etc/systemd/system/k3s.service\n"
          "echo '--- env'; stat -c %a /etc/systemd/system/k3s.service.env; cat "
          "/etc/systemd/system/k3s.service.env\n"
          "echo '--- link'; readlink /usr/local/bin/crictl\n"
          "echo '--- modes'; stat -c '%a %n' /usr/local/bin/k3s-killall.sh /usr/local/bin/k3s-uninstall.sh\n"
          "echo '--- parse'; for f in /usr/local/bin/k3s-killall.sh /usr/local/bin/k3s-uninstall.sh "
          "/usr/local/bin/k3s.sh; do bash -n $f && sh -n $f && echo ok; done\n"
          "echo '--- first lines'; for f in /usr/local/bin/k3s-killall.sh /usr/local/bin/k3s-uninstall.sh; "
          "do "
          "sed -n 2p $f; done\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // grep prints the lines in the order of the unit file, not of the pattern, so this also fixes
  // their order. The leading "-" tells systemd to ignore a missing file, and %N must stand
  // literally in the unit because systemd expands it.
  EXPECT_NE(
      r.out.find(
          "--- unit\nType=notify\nEnvironmentFile=-/etc/default/%N\nEnvironmentFile=-/etc/sysconfig/%N\n"
          "EnvironmentFile=-/etc/systemd/system/k3s.service.env\nKillMode=process\n"
          "ExecStart=/usr/local/bin/k3s server --node-name 'a b'\n"),
      std::string::npos)
      << r.out;
  // The file holds the cluster token in plain text, so its mode must be 600.
  EXPECT_NE(r.out.find("--- env\n600\nK3S_TOKEN=\"secret-token\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- link\n/usr/local/bin/k3s\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- modes\n755 /usr/local/bin/k3s-killall.sh\n755 /usr/local/bin/k3s-uninstall.sh\n"),
            std::string::npos)
      << r.out;
  // Each script has to parse in both bash and sh before it prints "ok", so three lines mean that
  // all three scripts passed both shells.
  EXPECT_NE(r.out.find("--- parse\nok\nok\nok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- first lines\n# sablewirectl's own K3s kill-all script, written by k3s.sh.\n"
                       "# sablewirectl's own K3s uninstall script, written by k3s.sh.\n"),
            std::string::npos)
      << r.out;
}

// systemd's whole road: install, restart through the unit (the stand-in systemctl waits for the
// server's readiness notice), stop, kill-all, uninstall.
TEST(K3sInstallScriptTest, SystemdLifecycleFromInstallToUninstall) {
  // The exported PATH serves the test's own systemctl calls and the two scripts it runs, while the
  // installation gets its PATH through env -i. There is no wait_ready after the restart on
  // purpose: the node must already be Ready when systemctl returns.
  RunResult r = runIsolated(
      "export PATH=" + standinBin() + ":$PATH\n" + installCommand("", standinBin() + ":/usr/sbin:/usr/bin") +
      " >/dev/null\n"
      "systemctl restart k3s\n"
      "echo '--- right after restart'; $K3S kubectl get nodes | grep -cw Ready\n"
      "fake_shim; fake_mounts\n"
      "systemctl stop k3s\n"
      "echo '--- after stop'; pgrep -c -x k3s || true\n"
      "/usr/local/bin/k3s-killall.sh >/run/killall.log 2>&1\n"
      "report\n"
      "/usr/local/bin/k3s-uninstall.sh >/run/uninstall.log 2>&1\n"
      "echo '--- left'; ls /usr/local/bin /etc/systemd/system /var/lib/rancher /etc/rancher\n"
      "echo '--- calls'; cat /run/standin.log\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- right after restart\n1\n--- after stop\n0\n"), std::string::npos) << r.out;
  // A sleep count of 0 shows that the shim's child was killed along with the shim, not left behind
  // as an orphan.
  EXPECT_NE(r.out.find("--- sleep 0 shim 0 k3s 0 containerd 0\n--- mounts 0\n"), std::string::npos) << r.out;
  // Only the stand-in's own copy of the script remains (the test put it there), and nothing of K3s.
  EXPECT_NE(
      r.out.find(
          "--- "
          "left\n/etc/rancher:\n\n/etc/systemd/system:\n\n/usr/local/bin:\nk3s.sh\n\n/var/lib/rancher:\n"),
      std::string::npos)
      << r.out;
  // The first three calls come from the installation, "restart k3s" and the first "stop k3s" from
  // the test. The rest must come from the kill-all and uninstall scripts, in this order.
  EXPECT_NE(
      r.out.find("--- calls\ndaemon-reload\nenable /etc/systemd/system/k3s.service\ndaemon-reload\n"
                 "restart k3s\nstop k3s\nstop k3s.service\nstop k3s.service\ndisable k3s\nreset-failed k3s\n"
                 "daemon-reload\n"),
      std::string::npos)
      << r.out;
}

// On the appliance runit runs K3s: the kill-all script finds the server itself and takes it down with
// its containerd, the shims below it, the mounts, the CNI interfaces and the cluster's packet-filter rules.
TEST(K3sInstallScriptTest, KillAllWithoutSystemd) {
  // Each kind of thing to remove has a counterpart that must survive: keep0 beside cni0 and
  // flannel.1, KEEP-ME beside the KUBE- and CNI- chains. The veth pair is attached to cni0 as a
  // pod's interface would be, and deleting one end removes the other.
  RunResult r = runIsolated(
      "rm -f /usr/bin/systemctl\n" + installCommand("INSTALL_K3S_SKIP_ENABLE=true", "/usr/sbin:/usr/bin") +
          " >/dev/null\n"
          "$K3S server >/run/server.log 2>&1 &\n"
          "wait_ready\n"
          "fake_shim; fake_mounts\n"
          "ip link add cni0 type bridge; ip link add flannel.1 type bridge; ip link add keep0 type bridge\n"
          "ip link add vethpod type veth peer name podeth; ip link set vethpod master cni0\n"
          "mkdir -p /var/lib/cni/networks /var/lib/rancher/cni\n"
          "iptables -N KUBE-SERVICES; iptables -N CNI-FORWARD; iptables -N KEEP-ME\n"
          "/usr/local/bin/k3s-killall.sh >/run/killall.log 2>&1\n"
          "report\n"
          "echo '--- links'; ip -o link show | awk -F': ' '{print $2}' | sort | tr '\\n' ' '; echo\n"
          "echo '--- chains'; iptables -S | grep -E '^-N' | tr '\\n' ' '; echo\n"
          "echo '--- cni'; ls -d /var/lib/cni /var/lib/rancher/cni 2>/dev/null || echo gone\n",
      {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The server was started directly by the shell, with no service manager to stop it, so the
  // counts of 0 for k3s and containerd are the kill-all script's own work.
  EXPECT_NE(r.out.find("--- sleep 0 shim 0 k3s 0 containerd 0\n--- mounts 0\n--- links\n"), std::string::npos)
      << r.out;
  // The names are sorted and joined with spaces, so a leftover interface would break the match,
  // wherever it sorts.
  EXPECT_NE(r.out.find("--- links\nkeep0 lo \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- chains\n-N KEEP-ME \n"), std::string::npos) << r.out;
  // ls fails as soon as one of the two directories is missing, so "gone" alone proves little. A
  // surviving directory would be printed between the marker and "gone", and the match would fail.
  EXPECT_NE(r.out.find("--- cni\ngone\n"), std::string::npos) << r.out;
}

// Both kill-all scripts unmount what lies below the cluster's directories and the pods' network
// namespaces, never a neighbour whose name merely begins the same.
TEST(KillAllScriptsTest, LeaveNeighbouringMountsAlone) {
  // The `kept` paths share the beginning of a cluster path without lying below it: /run/k3s-other
  // starts like /run/k3s, and /run/netns/cnix like /run/netns/cni-1234 up to the dash. A plain
  // prefix match without the separator would unmount them.
  struct Case {
    std::string name;
    std::string prepare;  // writes the script to run
    std::string script;
    std::vector<std::string> unmounted, kept;
  };
  const std::vector<Case> cases = {
      {"k3s",
       installCommand("INSTALL_K3S_SKIP_ENABLE=true", "/usr/sbin:/usr/bin") + " >/dev/null\n",
       "/usr/local/bin/k3s-killall.sh",
       {"/run/k3s/containerd/x", "/var/lib/rancher/k3s/agent/x", "/var/lib/rancher/kubelet/pods/x",
        "/var/lib/rancher/kubelet/plugins/x", "/run/netns/cni-1234"},
       {"/run/k3s-other", "/var/lib/rancher/k3s-other", "/var/lib/rancher/kubelet/pods-other",
        "/var/lib/rancher/kubelet/plugins-other", "/run/netns/cnix"}},
      {"rke2",
       "cp '" + sourceDir() + "/assets/scripts/rke2-killall.sh' /usr/local/bin/rke2-killall.sh\n",
       "/usr/local/bin/rke2-killall.sh",
       {"/run/k3s/containerd/x", "/var/lib/rancher/rke2/agent/x", "/var/lib/kubelet/pods/x",
        "/run/netns/cni-1234"},
       {"/run/k3s-other", "/var/lib/rancher/rke2-other", "/var/lib/kubelet/pods-other", "/run/netns/cnix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    // The paths to be unmounted go first. The final listing follows this order, and the comparison
    // below relies on it.
    for (const auto& m : c.unmounted) all += m + " ";
    for (const auto& m : c.kept) all += m + " ";
    // The closing "true" is needed because the loop ends with the status of its last test, which
    // would otherwise become the status of the whole script.
    RunResult r = runIsolated(
        "rm -f /usr/bin/systemctl /bin/systemctl\n" + c.prepare + "for d in " + all +
        "; do mkdir -p $d; mount -t tmpfs sablewire-test $d; echo x > $d/file; done\n" + c.script +
        " >/run/killall.log 2>&1\n"
        "echo '--- mounted'; awk '$1 == \"sablewire-test\" { print $2 }' /proc/self/mounts "
        "| sort\n"
        "echo '--- left'; for d in " +
        all + "; do [ -e $d ] && echo $d; done; true\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> kept = c.kept;
    // The mounted paths pass through sort in the shell, so they are compared with a sorted copy.
    // The paths left on disk are printed in loop order and are compared with c.kept as written.
    std::sort(kept.begin(), kept.end());
    std::string want = "--- mounted\n";
    for (const auto& m : kept) want += m + "\n";
    want += "--- left\n";
    for (const auto& m : c.kept) want += m + "\n";
    // This also proves that the unmounted directories were removed: one still present would be
    // printed right after "--- left", ahead of the first kept path, and break the match.
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

// The pods' volumes and plugin mounts lie under the root the kubelet really uses: /var/lib/kubelet, or
// the root-dir our configuration gives it. Both kill-all scripts unmount them there and remove them.
TEST(KillAllScriptsTest, UnmountPodsUnderTheKubeletsOwnRoot) {
  // kubeletDir is used twice: to render the K3s installation script and to build the paths that
  // are mounted.
  struct Case {
    std::string name;
    std::string kubeletDir;  // the root the kubelet uses
    std::string prepare;     // writes the script to run (and, for RKE2, its configuration)
    std::string script;
  };
  const std::string k3sInstall =
      installCommand("INSTALL_K3S_SKIP_ENABLE=true", "/usr/sbin:/usr/bin") + " >/dev/null\n";
  const std::string rke2Copy =
      "cp '" + sourceDir() + "/assets/scripts/rke2-killall.sh' /usr/local/bin/rke2-killall.sh\n";
  // K3s gets the root when its script is rendered, whereas the RKE2 script is copied unchanged and
  // has to find it in config.yaml. There root-dir stands after another kubelet argument and before
  // another key, so it must be picked out of the list.
  const std::vector<Case> cases = {
      {"k3s default root", "/var/lib/kubelet", k3sInstall, "/usr/local/bin/k3s-killall.sh"},
      {"k3s root-dir", "/data/kubelet", k3sInstall, "/usr/local/bin/k3s-killall.sh"},
      {"rke2 default root", "/var/lib/kubelet", rke2Copy, "/usr/local/bin/rke2-killall.sh"},
      {"rke2 root-dir", "/data/kubelet",
       rke2Copy + "mkdir -p /etc/rancher/rke2\nprintf 'kubelet-arg:\\n- eviction-hard=x\\n- "
                  "root-dir=/data/kubelet\\n"
                  "cluster-cidr: 10.42.0.0/16\\n' >/etc/rancher/rke2/config.yaml\n",
       "/usr/local/bin/rke2-killall.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mounts lie several levels below pods and plugins, so unmounting only the direct children
    // of those directories would not be enough.
    const std::string volume = c.kubeletDir + "/pods/0a1b/volumes/kubernetes.io~secret/token";
    const std::string plugin = c.kubeletDir + "/plugins/kubernetes.io/csi/pv/mount";
    Sandbox sb;
    // Set before runIsolated, which then keeps this script instead of adding the one for the
    // default root. The RKE2 rows do not run it.
    sb.files["/usr/local/bin/k3s.sh"] = {renderedInstallScript(c.kubeletDir), 0755};
    // grep -c exits with 1 when it counts 0, but inside the argument of echo that does not trip
    // set -e, so no "|| true" is needed here.
    RunResult r = runIsolated("rm -f /usr/bin/systemctl /bin/systemctl\n" + c.prepare + "for d in " + volume +
                                  " " + plugin +
                                  "; do mkdir -p $d; mount -t tmpfs sablewire-test $d; echo x > $d/file; "
                                  "done\n" +
                                  c.script +
                                  " >/run/killall.log 2>&1\n"
                                  "echo \"--- mounted $(grep -c sablewire-test /proc/self/mounts)\"\n"
                                  "echo '--- left'; for d in " +
                                  volume + " " + plugin + "; do [ -e $d ] && echo $d; done; true\n",
                              sb);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("--- mounted 0\n--- left\n"), std::string::npos) << r.out;
    // The check above stops at the marker and would also match if directories followed it. This
    // one makes sure that no path comes next.
    EXPECT_EQ(r.out.find("--- left\n/"), std::string::npos) << r.out;
  }
}

// The appliance stop script: shims and their trees killed, mounts gone, no docker to clear.
TEST(K3sStopScriptTest, KillsShimsAndUnmounts) {
  Sandbox sb;
  sb.files["/opt/oskava/bin/stop-k3s-sensor-cluster.sh"] = {
      readText(sourceDir() + "/assets/scripts/stop-k3s-sensor-cluster.sh"), 0755};
  // The stop script runs twice, first as root and then under the unprivileged id 65534. The second
  // run has to refuse, and "|| echo" turns its failure into text so that the wrapper still ends
  // with 0.
  RunResult r = runIsolated(
      "fake_shim; fake_mounts\n"
      "sleep 1000 &\n"  // not a shim: stays
      "status=0; /opt/oskava/bin/stop-k3s-sensor-cluster.sh >/run/stop.log 2>&1 || status=$?\n"
      "echo \"--- status $status\"\n"
      "report\n"
      "echo '--- as nobody'; setpriv --reuid=65534 --regid=65534 --clear-groups "
      "/opt/oskava/bin/stop-k3s-sensor-cluster.sh 2>&1 || echo \"status $?\"\n",
      sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Two sleeps run beforehand, the shim's child and the unrelated one. A count of 1 shows that the
  // script follows the shim's process tree and does not kill by command name.
  EXPECT_NE(r.out.find("--- status 0\n--- sleep 1 shim 0 k3s 0 containerd 0\n--- mounts 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--- as nobody\nThis command must be run as root.\nstatus 1\n"), std::string::npos)
      << r.out;
}

// The stand-in sv runs the command of the runit run script and, on stop, the finish script.
TEST(K3sServiceStandinTest, RunitRestartAndStop) {
  Sandbox sb;
  // The run script replaces itself with the server through exec. The finish script leaves a file
  // behind, the only trace by which the test can tell that it ran.
  sb.files["/etc/runit/sv/k3s/run"] = {"#!/bin/sh\nset -eux\nexec \"/usr/local/bin/k3s\" server\n", 0744};
  sb.files["/etc/runit/sv/k3s/finish"] = {"#!/bin/sh\necho finished >/run/finish.out\n", 0744};
  RunResult r = runIsolated(standinBin() +
                                "/sv restart k3s\n"
                                "echo '--- after restart'; $K3S kubectl get nodes | grep -cw Ready\n" +
                                standinBin() +
                                "/sv stop k3s\n"
                                "echo '--- after stop'; pgrep -c -x k3s || true; cat /run/finish.out\n"
                                "echo '--- calls'; cat /run/standin.log\n",
                            sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // "finished" after the process count of 0 shows that stop both ended the server and ran the
  // finish script.
  EXPECT_NE(
      r.out.find("--- after restart\n1\n--- after stop\n0\nfinished\n--- calls\nrestart k3s\nstop k3s\n"),
      std::string::npos)
      << r.out;
}

// A unit whose executable is missing fails to start as systemd reports it; a failing verb still
// fails without running anything.
TEST(K3sServiceStandinTest, FailuresAsSystemdReportsThem) {
  Sandbox sb;
  sb.files["/etc/systemd/system/k3s.service"] = {
      "[Service]\nType=notify\nExecStart=/usr/local/bin/missing server\n", 0644};
  // The variable stands in front of one command and holds for that command only. The unit still
  // names a missing executable in the second call, so a status of 4 instead of 1 shows that the
  // requested failure is returned in place of the one an attempted start gives.
  RunResult r =
      runIsolated("status=0; " + standinBin() +
                      "/systemctl restart k3s 2>/run/err || status=$?; echo \"--- missing $status\"; "
                      "cat /run/err\n"
                      "status=0; SW_STANDIN_FAIL_restart=4 " +
                      standinBin() + "/systemctl restart k3s || status=$?; echo \"--- told $status\"\n",
                  sb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("--- missing 1\nJob for k3s.service failed because the control process exited with error "
                 "code.\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--- told 4\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sw::e2e
