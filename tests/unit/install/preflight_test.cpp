/*
 * Tests the checks that run before an installation by building a healthy host in memory and
 * changing one fact at a time. FakeHost writes the /proc and /lib/modules files the checks read,
 * and supplies interfaces, processor type and free space through other inputs; runPreflight turns
 * these into a report of named checks that pass, warn or fail. The central table test requires
 * that one changed fact alters one check and leaves the others passing. Smaller tests cover the
 * port list and the parsers for kernel releases and swap tables.
 */
#include "install/preflight.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/system_facts.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

const char* kRootStatus = "Name:\tsablewirectl\nState:\tR (running)\nUid:\t0\t0\t0\t0\n";
// The column header that opens the kernel's TCP table. It is kept even when nothing listens, so
// the reader has to skip it and find no sockets.
const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One socket listening on all IPv4 addresses on `port`, with inode `inode`.
std::string listenLine(uint16_t port, uint64_t inode) {
  // The port is written as four upper-case hexadecimal digits, as the kernel does: 6443 becomes
  // 192B and 443 becomes 01BB. State 0A means listening. The inode is what ties this line to the
  // process that holds the socket.
  return fmt::format(
      "   0: 00000000:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 {} 1 0\n",
      port, inode);
}

// A healthy host in memory: root, Linux 6.1, interfaces eth0 and eth1, overlay loaded, br_netfilter loadable,
// no swap, nothing listening, 100 GiB free.
struct FakeHost {
  MemoryFileSystem mem;
  testtools::ScopedInterfaces interfaces{{{"eth0", {}}, {"eth1", {}}}};
  // Read at the moment the space check runs, so a case may change it after construction.
  uint64_t freeBytes = 100 * kGiB;
  PreflightInput in;

  FakeHost() {
    put("/proc/self/status", kRootStatus);
    put("/proc/sys/kernel/ostype", "Linux\n");
    put("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    put("/proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    put("/proc/modules", "overlay 151552 0 - Live 0x0000000000000000\n");
    put("/lib/modules/6.1.0-18-amd64/modules.dep",
        "kernel/net/bridge/br_netfilter.ko.xz: kernel/net/bridge/bridge.ko.xz\n");
    put("/proc/net/tcp", kTcpHeader);
    (void)mem.mkdirAll("/var/lib/rancher", 0755);
    // Both interfaces exist and host and tool agree on the processor, so the untouched input gives
    // no warning; a case overrides only the field it is about.
    in.distro = "k3s";
    in.dataDir = "/var/lib/rancher/k3s";
    in.managementInterface = "eth0";
    in.monitoringInterface = "eth1";
    in.machine = "x86_64";
    in.toolMachine = "x86_64";
    // The function keeps a pointer to this object, so a FakeHost must stay where it was built; a
    // copy would go on reading the original's free space.
    in.space = [this](const std::string&) -> Result<SpaceInfo> { return SpaceInfo{freeBytes, 1}; };
  }
  void put(const std::string& path, const std::string& text) {
    (void)mem.mkdirAll(dirName(path), 0755);
    (void)mem.writeFile(path, text, 0644);
  }
  // A process with a status file; `sockets` are the inodes of the sockets it holds.
  void process(int pid, const std::string& name, std::vector<uint64_t> sockets = {}, int parent = 1,
               int uid = 0) {
    // The parent id matters as much as the name: it lets a check follow a socket's holder up to
    // the cluster process that started it. The four user ids are written alike.
    put(fmt::format("/proc/{}/status", pid),
        fmt::format("Name:\t{}\nState:\tS (sleeping)\nPPid:\t{}\nUid:\t{}\t{}\t{}\t{}\n", name, parent, uid,
                    uid, uid, uid));
    (void)mem.mkdirAll(fmt::format("/proc/{}/fd", pid), 0755);
    // Descriptors start at 3, after the three standard streams. A link text such as "socket:[900]"
    // is matched with inode 900 in the TCP table to find who holds a port.
    for (size_t i = 0; i < sockets.size(); ++i) {
      (void)mem.symlink(fmt::format("socket:[{}]", sockets[i]), fmt::format("/proc/{}/fd/{}", pid, i + 3));
    }
  }
  // Another running kernel, with its own modules directory.
  void kernel(const std::string& release) {
    put("/proc/sys/kernel/osrelease", release + "\n");
    // The module list is found by release name. Without this copy a changed kernel would also lose
    // br_netfilter, and two checks would change instead of one.
    put("/lib/modules/" + release + "/modules.dep", *mem.readFile("/lib/modules/6.1.0-18-amd64/modules.dep"));
  }
  // Appends to the existing table, so the header stays first and a host can have several
  // listeners.
  void listen(uint16_t port, uint64_t inode) {
    auto table = mem.readFile("/proc/net/tcp");
    put("/proc/net/tcp", *table + listenLine(port, inode));
  }
};

// Returns null when the report has no check of that name, which a test can use to show that
// something is not checked. The pointer refers into the report and is valid only as long as that
// is.
const PreflightCheck* find(const PreflightReport& r, const std::string& name) {
  for (const auto& c : r.checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Guards the base that the table test builds on: if the untouched host gave a warning, the cases
// there could not be judged by a single change.
TEST(PreflightTest, AHealthyHostPassesEveryCheck) {
  FakeHost h;
  ScopedFs scope(&h.mem);
  PreflightReport r = runPreflight(h.in);
  for (const auto& c : r.checks) EXPECT_EQ(c.status, CheckStatus::Pass) << c.name << ": " << c.reason;
  EXPECT_FALSE(r.failed());
  ASSERT_NE(find(r, "port 6443"), nullptr);
  ASSERT_NE(find(r, "port 80"), nullptr) << "K3s' ingress ports are checked";
  EXPECT_EQ(find(r, "port 9345"), nullptr) << "RKE2's supervisor port is not K3s'";
  EXPECT_EQ(find(r, "module br_netfilter")->reason, "available; the cluster loads it at start");
}

// Each case changes one fact of the healthy host and expects one check to say so.
TEST(PreflightTest, EachFaultShowsInItsOwnCheck) {
  // `arrange` alters the healthy host, `check` names the one check that should react, and `reason`
  // needs only to occur somewhere in its text.
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> arrange;
    const char* check;
    CheckStatus status;
    const char* reason;  // a piece of the reason
  } cases[] = {
      {"not root",
       [](FakeHost& h) { h.put("/proc/self/status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n"); }, "root",
       CheckStatus::Fail, "not running as root"},
      {"32-bit host", [](FakeHost& h) { h.in.machine = "i686"; }, "architecture", CheckStatus::Fail,
       "\"i686\" is not a 64-bit processor"},
      {"other processor", [](FakeHost& h) { h.in.machine = "aarch64"; }, "architecture", CheckStatus::Fail,
       "host is aarch64, but the executables this tool carries are built for x86_64"},
      {"ancient kernel", [](FakeHost& h) { h.kernel("2.6.32-754.el6"); }, "kernel", CheckStatus::Fail,
       "Linux 2.6.32-754.el6 is older than 3.10"},
      {"old kernel", [](FakeHost& h) { h.kernel("4.9.0-13-amd64"); }, "kernel", CheckStatus::Warn,
       "older than 4.15"},
      {"no room for the archives",
       [](FakeHost& h) {
         // The archive needs 4096 bytes and 4095 are free, one too few. Both amounts show as 0
         // MiB, so the verdict must come from the exact byte counts. The second archive does not
         // exist and must not upset the sum.
         h.put("/opt/sablewire/images.tar.zst", std::string(4096, 'x'));
         h.in.archives = {"/opt/sablewire/images.tar.zst", "/opt/sablewire/missing.tar.zst"};
         h.freeBytes = 4095;
       },
       "disk space: data directory", CheckStatus::Fail,
       "0 MiB free at /var/lib/rancher; archives 0 MiB: not enough"},
      {"little room", [](FakeHost& h) { h.freeBytes = kGiB; }, "disk space: data directory",
       CheckStatus::Warn,
       "1.0 GiB free at /var/lib/rancher; no image archive (images are pulled): 2.0 GiB or more is advised"},
      {"missing monitoring interface", [](FakeHost& h) { h.in.monitoringInterface = "eth7"; },
       "monitoring interface", CheckStatus::Fail,
       "no interface \"eth7\" on this host (sensor.monitoring_interface.name)"},
      {"management interface still to come",
       [](FakeHost& h) {
         // The same absent eth7 that fails as a monitoring interface is only a warning here,
         // because the settings say that the installation will wait for it.
         h.in.managementInterface = "eth7";
         h.in.managementWait = true;
       },
       "management interface", CheckStatus::Warn,
       "the install waits for it (sensor.management_interface.wait)"},
      {"interface not set", [](FakeHost& h) { h.in.managementInterface = ""; }, "management interface",
       CheckStatus::Warn, "not set (sensor.management_interface.name)"},
      {"module nowhere", [](FakeHost& h) { h.put("/proc/modules", ""); }, "module overlay", CheckStatus::Warn,
       "not loaded and not found under /lib/modules/6.1.0-18-amd64"},
      {"module built in",
       [](FakeHost& h) {
         // The module is not in the loaded list, but an entry in modules.builtin is enough.
         // br_netfilter is still found through modules.dep, so its check is unaffected.
         h.put("/proc/modules", "");
         h.put("/lib/modules/6.1.0-18-amd64/modules.builtin", "kernel/fs/overlayfs/overlay.ko\n");
       },
       "module overlay", CheckStatus::Pass, "built into the kernel"},
      {"port held by another program",
       [](FakeHost& h) {
         // Inode 900 appears both in the TCP table and among nginx's descriptors, and that is how
         // the reason can name the program and its pid. An ingress port only warns, while a port
         // the cluster binds itself fails.
         h.listen(443, 900);
         h.process(77, "nginx", {900});
       },
       "port 443", CheckStatus::Warn, "in use by nginx (pid 77): the ingress takes this port's traffic"},
      {"port the cluster binds held by another program",
       [](FakeHost& h) {
         h.listen(10250, 904);
         h.process(76, "nginx", {904});
       },
       "port 10250", CheckStatus::Fail, "in use by nginx (pid 76): the cluster binds it"},
      {"port held by our own cluster",
       [](FakeHost& h) {
         h.listen(6443, 901);
         h.process(78, "k3s-server", {901});
       },
       "port 6443", CheckStatus::Pass, "held by the cluster: k3s-server (pid 78)"},
      {"port held by a pod on the host's network",
       [](FakeHost& h) {
         // The holder, apiserver, is no cluster process by name. Its parents lead from 91 to the
         // shim 90 and on to rke2 89, so the port counts as the cluster's own.
         h.in.distro = "rke2";
         h.listen(6443, 905);
         h.process(89, "rke2");
         h.process(90, "containerd-shim", {}, 89);
         h.process(91, "apiserver", {905}, 90);
       },
       "port 6443", CheckStatus::Pass, "held by the cluster: apiserver (pid 91)"},
      {"port held by a child of an unrelated program",
       [](FakeHost& h) {
         // The same walk up the parents ends at sshd without meeting a cluster process, so the
         // port belongs to a stranger and the check fails.
         h.listen(6443, 906);
         h.process(92, "sshd", {}, 1);
         h.process(93, "python3", {906}, 92);
       },
       "port 6443", CheckStatus::Fail, "in use by python3 (pid 93)"},
      {"port held out of sight", [](FakeHost& h) { h.listen(10250, 902); }, "port 10250", CheckStatus::Warn,
       "in use by a process out of sight"},
      {"ingress port from the settings",
       [](FakeHost& h) {
         h.in.ingressPort = 8080;
         h.listen(8080, 903);
         h.process(79, "python3", {903});
       },
       "port 8080", CheckStatus::Warn, "in use by python3 (pid 79)"},
      {"rke2 when k3s is named", [](FakeHost& h) { h.process(80, "rke2"); }, "other kubernetes",
       CheckStatus::Fail, "rke2 runs here, but the settings name k3s"},
      {"k3s when rke2 is named: the migration's start",
       [](FakeHost& h) {
         h.in.distro = "rke2";
         h.process(81, "k3s-server");
       },
       "other kubernetes", CheckStatus::Pass, "k3s runs here: this run migrates it to rke2"},
      {"our own cluster: a re-run", [](FakeHost& h) { h.process(82, "k3s-server"); }, "other kubernetes",
       CheckStatus::Pass, "k3s runs here: this run repeats its install"},
      {"a k3s lookalike of another user is no cluster",
       [](FakeHost& h) {
         // The name alone is not enough: with user id 65534 this k3s-server is neither the holder
         // the cluster may have nor a running distribution, so the "other kubernetes" check keeps
         // passing.
         h.listen(6443, 907);
         h.process(86, "k3s-server", {907}, 1, 65534);
       },
       "port 6443", CheckStatus::Fail, "in use by k3s-server (pid 86)"},
      {"microk8s", [](FakeHost& h) { h.process(83, "kubelite"); }, "other kubernetes", CheckStatus::Fail,
       "another Kubernetes distribution is running (kubelite)"},
      {"a bare kubelet", [](FakeHost& h) { h.process(84, "kubelet"); }, "other kubernetes", CheckStatus::Fail,
       "run without k3s or rke2"},
      {"Docker's containerd is no cluster", [](FakeHost& h) { h.process(85, "containerd"); },
       "other kubernetes", CheckStatus::Pass, "no Kubernetes distribution is running"},
      {"swap on",
       [](FakeHost& h) {
         // The two areas add up to 2097148 + 1048576 = 3145724 KiB, a little under 3 GiB, which is
         // shown rounded as 3.0.
         h.put("/proc/swaps",
               "Filename\tType\tSize\tUsed\tPriority\n/dev/sda2 partition 2097148 0 -2\n/swapfile file "
               "1048576 0 -3\n");
       },
       "swap", CheckStatus::Warn, "on (3.0 GiB in 2 area(s))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case keeps the changes apart. The file system scope is declared after
    // the host and so ends before it.
    FakeHost h;
    c.arrange(h);
    ScopedFs scope(&h.mem);
    PreflightReport r = runPreflight(h.in);
    const PreflightCheck* got = find(r, c.check);
    ASSERT_NE(got, nullptr) << c.check;
    // Compares the printed names of the two states, so that a mismatch shows words and the reason,
    // not bare enum numbers.
    EXPECT_EQ(checkStatusName(got->status), std::string(checkStatusName(c.status))) << got->reason;
    EXPECT_NE(got->reason.find(c.reason), std::string::npos) << got->reason;
    // Only a failed check fails the whole report; a warning leaves the installation free to go on.
    EXPECT_EQ(r.failed(), c.status == CheckStatus::Fail);
    // The other checks keep passing: one fault, one line.
    for (const auto& other : r.checks) {
      if (other.name != c.check)
        EXPECT_EQ(other.status, CheckStatus::Pass) << other.name << ": " << other.reason;
    }
  }
}

// The list is compared in order. RKE2 adds 9345 and leaves out the ingress ports. For K3s the
// ingress port 0 is dropped and 8443 takes the place of 443, leaving 6443, 8443 and 10250.
TEST(PreflightTest, RKE2BindsItsSupervisorPortAndNotTheIngressOnes) {
  PreflightInput in;
  in.distro = "rke2";
  EXPECT_EQ(clusterPorts(in), (std::vector<uint16_t>{6443, 9345, 10250}));
  in.distro = "k3s";
  in.ingressPort = 0;  // a port the settings got wrong is not checked
  in.ingressPortSSL = 8443;
  EXPECT_EQ(clusterPorts(in), (std::vector<uint16_t>{6443, 8443, 10250}));
}

// A release needs a major and a minor number at its very start: "5.15" is enough, while "6" and
// "linux-6.1" are refused. The minor is read as a whole number, so 3.10 gives 10 and not 1.
TEST(PreflightTest, KernelReleasesAndSwapTables) {
  struct Case {
    const char* release;
    bool ok;
    int major, minor;
  } releases[] = {{"6.1.0-18-amd64", true, 6, 1}, {"3.10.0-1160.el7.x86_64", true, 3, 10},
                  {"5.15", true, 5, 15},          {"6", false, 0, 0},
                  {"linux-6.1", false, 0, 0},     {"", false, 0, 0}};
  for (const auto& c : releases) {
    auto v = parseKernelRelease(c.release);
    ASSERT_EQ(v.has_value(), c.ok) << c.release;
    if (c.ok) EXPECT_EQ(std::make_pair(v->major, v->minor), std::make_pair(c.major, c.minor)) << c.release;
  }
  // The header and the line "garbage" are passed over, leaving one area of 1024 KiB; an empty
  // table gives no areas.
  SwapState s = parseSwaps("Filename Type Size Used Priority\n/dev/zram0 partition 1024 0 100\ngarbage\n");
  EXPECT_EQ(s.areas, 1);
  EXPECT_EQ(s.totalKiB, 1024u);
  EXPECT_EQ(parseSwaps("").areas, 0);
}

}  // namespace
}  // namespace sw
