/*
 * Inspects a host before a K3s or RKE2 install and reports line by line whether it is fit.
 * preflightInputFor turns the settings into one input, and runPreflight hands that input to a
 * series of independent checks and gathers their results in a fixed order; a failed check does not
 * stop the later ones. An unreadable process table, socket table or kernel release leads to a
 * warning, not a failure. The port and distribution checks share the process-name tests, which
 * tell a cluster that belongs here, or a K3s about to be migrated, from a stranger.
 */
#include "install/preflight.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/filesystem.h"
#include "base/strings.h"
#include "host/interface_addr.h"
#include "host/processes.h"
#include "host/system_facts.h"
#include "install/k3s_installer.h"
#include "install/rke2_installer.h"

namespace sw {
namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// The oldest kernel the distributions run on at all (RHEL 7's), and the one below which overlayfs and
// cgroup features they expect are known to be missing or buggy.
constexpr KernelVersion kOldestKernel{3, 10};
constexpr KernelVersion kAdvisedKernel{4, 15};

// Compares the major number first and the minor only within the same major, as numbers: 4.9 is
// before 4.15, while 5.4 is not. A version is not before itself, so a kernel exactly at a limit
// meets it.
bool before(KernelVersion a, KernelVersion b) {
  return a.major < b.major || (a.major == b.major && a.minor < b.minor);
}

#if defined(__x86_64__)
// Spelled the way uname reports the machine, since checkArchitecture compares the two strings for
// equality.
constexpr const char* kToolMachine = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kToolMachine = "aarch64";
#else
// Matches no name that checkArchitecture accepts, so a build for another processor fails that
// check on whatever host it runs.
constexpr const char* kToolMachine = "unknown";
#endif

// From 1 GiB up the size gets one decimal. Below that the integer division drops the fraction, so
// 1.5 MiB prints as "1 MiB" and less than 1 MiB as "0 MiB".
std::string sizeText(uint64_t bytes) {
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  return fmt::format("{} MiB", bytes / (1024 * 1024));
}

PreflightCheck pass(std::string name, std::string reason) {
  return {std::move(name), CheckStatus::Pass, std::move(reason)};
}
PreflightCheck warn(std::string name, std::string reason) {
  return {std::move(name), CheckStatus::Warn, std::move(reason)};
}
PreflightCheck failed(std::string name, std::string reason) {
  return {std::move(name), CheckStatus::Fail, std::move(reason)};
}

// An unreadable status file only warns, since it says nothing about the user; a status that was
// read and does not show root fails.
PreflightCheck checkRoot(const PreflightInput& in) {
  auto status = fs().readFile(joinPath(in.procRoot, "self/status"));
  if (!status) return warn("root", "could not tell: " + status.error().message());
  if (!runsAsRootFromStatus(*status)) return failed("root", "not running as root: run sablewirectl as root");
  return pass("root", "running as root");
}

PreflightCheck checkArchitecture(const PreflightInput& in) {
  static const std::set<std::string> k64 = {"x86_64", "aarch64", "arm64", "ppc64le", "s390x", "riscv64"};
  // Tested before the match with the tool, so an i686 host is told that it is not 64-bit instead
  // of hearing about mismatched executables.
  if (!k64.count(in.machine))
    return failed("architecture", fmt::format("{} is not a 64-bit processor", quote(in.machine)));
  if (in.machine != in.toolMachine) {
    return failed("architecture",
                  fmt::format("host is {}, but the executables this tool carries are built for {}",
                              in.machine, in.toolMachine));
  }
  return pass("architecture", in.machine + ", as the carried executables");
}

PreflightCheck checkKernel(const PreflightInput& in) {
  auto ostype = fs().readFile(joinPath(in.procRoot, "sys/kernel/ostype"));
  // An ostype that cannot be read is passed over and the release below decides; only a readable
  // value other than Linux fails.
  if (ostype && trimSpace(*ostype) != "Linux") {
    return failed("kernel", fmt::format("{} is not Linux", quote(trimSpace(*ostype))));
  }
  auto release = fs().readFile(joinPath(in.procRoot, "sys/kernel/osrelease"));
  if (!release) return warn("kernel", "could not read the kernel release: " + release.error().message());
  std::string rel = trimSpace(*release);
  auto v = parseKernelRelease(rel);
  if (!v) return warn("kernel", v.error().message());
  // The two limits make three bands: 2.6 fails, 3.10 to 4.14 warns, 4.15 and newer passes. The
  // older limit has to come first, because 2.6 is also before 4.15 and would otherwise only warn.
  if (before(*v, kOldestKernel)) {
    return failed("kernel", fmt::format("Linux {} is older than {}.{}, the oldest K3s and RKE2 run on", rel,
                                        kOldestKernel.major, kOldestKernel.minor));
  }
  if (before(*v, kAdvisedKernel)) {
    return warn("kernel",
                fmt::format("Linux {} is older than {}.{}: overlayfs and cgroup features the cluster uses "
                            "may be missing",
                            rel, kAdvisedKernel.major, kAdvisedKernel.minor));
  }
  return pass("kernel", "Linux " + rel);
}

// The path itself or its nearest existing parent: where the directory will be made.
std::string existingAncestor(std::string path) {
  while (!path.empty() && path != "/" && !fs().exists(path)) path = dirName(path);
  // Free space can be measured only at a path that exists: with just /var/lib present,
  // /var/lib/rancher/k3s is measured at /var/lib. An empty path is measured at the root.
  return path.empty() ? "/" : path;
}

std::vector<PreflightCheck> checkDisk(const PreflightInput& in) {
  uint64_t archiveBytes = 0;
  std::vector<std::string> names;
  for (const auto& a : in.archives) {
    auto info = fs().stat(a);
    // An archive that cannot be examined counts for nothing, so a listed one need not exist. With
    // none found the sum stays 0: no free space is below that, so the check cannot fail and warns
    // when less than 2 GiB is free.
    if (!info) continue;
    archiveBytes += info->size;
    names.push_back(baseName(a));
  }
  std::string about = names.empty() ? "no image archive (images are pulled)"
                                    : fmt::format("archives {}", sizeText(archiveBytes));
  std::vector<PreflightCheck> out;
  // File systems already reported. An ID goes in only after a successful measurement, so a
  // directory that cannot be measured still gets its own warning. The data directory is looked at
  // first and therefore keeps the line when both share a file system.
  std::set<uint64_t> seen;
  const std::string imagesDir = joinPath(in.dataDir, "agent/images");
  for (const auto& [label, dir] : {std::pair<std::string, std::string>{"data directory", in.dataDir},
                                   std::pair<std::string, std::string>{"images directory", imagesDir}}) {
    std::string name = "disk space: " + label;
    std::string at = existingAncestor(dir);
    auto space = in.space(at);
    if (!space) {
      out.push_back(
          warn(name, fmt::format("could not measure free space at {}: {}", at, space.error().message())));
      continue;
    }
    // The images directory normally lies on the data directory's file system: one line says it all.
    if (!seen.insert(space->fileSystemID).second) continue;
    std::string facts = fmt::format("{} free at {}; {}", sizeText(space->freeBytes), at, about);
    // With 1 GiB of archives, less than 1 GiB free fails, less than 5 GiB warns, and 5 GiB or more
    // passes.
    if (space->freeBytes < requiredSpace(archiveBytes)) {
      out.push_back(failed(name, facts + ": not enough room to import the images"));
    } else if (space->freeBytes < recommendedSpace(archiveBytes)) {
      out.push_back(
          warn(name, fmt::format("{}: {} or more is advised for the unpacked images and the Sensor's data",
                                 facts, sizeText(recommendedSpace(archiveBytes)))));
    } else {
      out.push_back(pass(name, facts));
    }
  }
  return out;
}

// An unset name only warns, and `key` tells the user which setting to fill in. A named interface
// that is absent fails, unless `wait` says that the install will wait for it to appear.
PreflightCheck checkInterface(const PreflightInput& in, const std::string& role, const std::string& key,
                              const std::string& iface, bool wait) {
  std::string name = role + " interface";
  if (iface.empty()) return warn(name, fmt::format("not set ({})", key));
  // Asked of the kernel, not read from /sys/class/net: sysfs shows the network namespace of whoever mounted
  // it, which in a container is not ours.
  if (interfaceSource().lookup(iface)) return pass(name, iface + " is present");
  // Cutting `key` at its last dot leads to the sibling setting: sensor.management_interface.name
  // is shown as sensor.management_interface.wait.
  if (wait)
    return warn(name, fmt::format("{} is not present yet; the install waits for it ({}.wait)", iface,
                                  key.substr(0, key.rfind('.'))));
  return failed(name, fmt::format("no interface {} on this host ({})", quote(iface), key));
}

PreflightCheck checkModule(const PreflightInput& in, const std::string& module) {
  std::string name = "module " + module;
  auto release = fs().readFile(joinPath(in.procRoot, "sys/kernel/osrelease"));
  // Kernel modules are kept in one directory per release. When the release cannot be read, the
  // path is built without it and the check still goes on to ask findModule.
  std::string modulesDir = joinPath(in.modulesRoot, release ? trimSpace(*release) : "");
  switch (findModule(module, modulesDir, in.procRoot, in.sysRoot)) {
    case ModuleState::Loaded:
      return pass(name, "loaded");
    case ModuleState::BuiltIn:
      return pass(name, "built into the kernel");
    case ModuleState::Available:
      return pass(name, "available; the cluster loads it at start");
    case ModuleState::Missing:
      break;
  }
  return warn(name,
              fmt::format("not loaded and not found under {}; the cluster needs it and will try to load it",
                          modulesDir));
}

enum class Distro { None, K3s, RKE2, Other };

// A prefix test, so names such as k3s-server and k3s-agent count as well as plain k3s.
bool isK3sName(const std::string& n) { return n.rfind("k3s", 0) == 0; }
bool isRKE2Name(const std::string& n) { return n.rfind("rke2", 0) == 0; }
// Processes of a cluster that K3s and RKE2 start themselves (RKE2 runs the control plane as processes
// of its own containers).
bool isClusterHelperName(const std::string& n) {
  // Linux keeps 15 characters of a process's comm name, which turns kube-controller-manager into
  // kube-controller; the longer spelling would not match such a name.
  static const std::set<std::string> names = {"kubelet",         "kube-apiserver", "kube-proxy",
                                              "kube-controller", "kube-scheduler", "etcd",
                                              "containerd",      "containerd-shim"};
  return names.count(n) > 0 || n.rfind("containerd-shim", 0) == 0;
}
// Other Kubernetes distributions, by the names their processes run under.
bool isForeignName(const std::string& n) {
  static const std::set<std::string> names = {"kubelite", "k0s", "hyperkube", "microk8s", "kind", "minikube"};
  return names.count(n) > 0;
}

// What the process table says about clusters on this host. The three flags are raised by root's
// processes alone, while `foreign` takes a listed name from any user.
struct RunningClusters {
  bool k3s = false;
  bool rke2 = false;
  bool helpers = false;
  std::vector<std::string> foreign;
};

Result<RunningClusters> runningClusters(const std::string& procRoot) {
  auto procs = listProcesses(procRoot);
  if (!procs) return fail(procs.error());
  RunningClusters rc;
  // A set, so several processes of one distribution are named once and the names come out sorted
  // in the message.
  std::set<std::string> foreign;
  for (const auto& p : *procs) {
    if (!p.nameKnown || p.exited) continue;
    if (isForeignName(p.name)) foreign.insert(p.name);
    // A cluster runs as root; anyone can start a process under a name of their choosing.
    if (!p.root) continue;
    if (isK3sName(p.name)) rc.k3s = true;
    if (isRKE2Name(p.name)) rc.rke2 = true;
    // containerd alone is no cluster: Docker runs one of its own.
    if (isClusterHelperName(p.name) && p.name.rfind("containerd", 0) != 0) rc.helpers = true;
  }
  rc.foreign.assign(foreign.begin(), foreign.end());
  return rc;
}

// The order of the tests decides the answer. A foreign distribution fails whatever else runs;
// then, for rke2, both running means an interrupted migration and k3s alone means one about to
// start. A distro other than "rke2" is treated as K3s.
PreflightCheck checkDistributions(const PreflightInput& in) {
  const std::string name = "other kubernetes";
  auto rc = runningClusters(in.procRoot);
  if (!rc) return warn(name, "could not list processes: " + rc.error().message());
  if (!rc->foreign.empty()) {
    return failed(name, fmt::format("another Kubernetes distribution is running ({}): stop it first",
                                    fmt::join(rc->foreign, ", ")));
  }
  const bool ours = in.distro == "rke2" ? rc->rke2 : rc->k3s;
  const bool other = in.distro == "rke2" ? rc->k3s : rc->rke2;
  if (in.distro == "rke2" && rc->k3s && rc->rke2) {
    return warn(name,
                "both k3s and rke2 are running: a migration to rke2 was interrupted; this run resumes it");
  }
  if (in.distro == "rke2" && rc->k3s) return pass(name, "k3s runs here: this run migrates it to rke2");
  // Tested before `ours`: with k3s in the settings, a running rke2 fails the check even when k3s
  // runs beside it.
  if (other) {
    return failed(
        name,
        fmt::format("{} runs here, but the settings name {} (sensor.kubernetes.distro): stop {} "
                    "first or name it in the settings",
                    in.distro == "rke2" ? "k3s" : "rke2", in.distro, in.distro == "rke2" ? "k3s" : "rke2"));
  }
  if (ours) return pass(name, in.distro + " runs here: this run repeats its install");
  // Reached only when neither k3s nor rke2 was seen, so control-plane processes run by root are
  // put down to another distribution.
  if (rc->helpers) {
    return failed(name,
                  "Kubernetes processes (kubelet, kube-apiserver, etcd) run without k3s or rke2: another "
                  "distribution is in the way");
  }
  return pass(name, "no Kubernetes distribution is running");
}

// Tells whether a process of this name may hold a cluster port. For K3s an rke2 process is not
// accepted, while for RKE2 both are. containerd counts here, although runningClusters does not
// take it as the sign of a cluster.
bool ownHolder(const PreflightInput& in, const std::string& n) {
  if (in.distro == "rke2")
    return isRKE2Name(n) || isK3sName(n) || isClusterHelperName(n);  // K3s: migrated away
  return isK3sName(n) || isClusterHelperName(n);
}

// `bound`: the distribution listens on the port itself (else the ingress reaches it through rules).
PreflightCheck checkPort(const PreflightInput& in, uint16_t port, bool bound) {
  std::string name = fmt::format("port {}", port);
  auto use = portUse(port, in.procRoot);
  if (!use) return warn(name, "could not read the socket tables: " + use.error().message());
  if (!use->listening) return pass(name, "free");
  if (use->holders.empty()) {
    return warn(name,
                "in use by a process out of sight (another container or namespace); the cluster needs it");
  }
  std::vector<std::string> who;
  // One outside holder is enough to clear this. The true it starts with cannot pass for an answer
  // on an empty list, because a port without visible holders has already returned a warning.
  bool allOwn = true;
  for (const auto& h : use->holders) {
    who.push_back(fmt::format("{} (pid {})", h.name.empty() ? "?" : h.name, h.pid));
    // A pod's process with the host's network (RKE2 runs its control plane so) descends from the cluster.
    bool own = h.root && !h.name.empty() && ownHolder(in, h.name);
    // One matching ancestor is enough, so a process whose own name says nothing is still accepted
    // when a cluster process started it.
    for (const auto& a : h.ancestors) own = own || (!a.empty() && ownHolder(in, a));
    allOwn = allOwn && own;
  }
  if (allOwn) return pass(name, fmt::format("held by the cluster: {}", fmt::join(who, ", ")));
  if (!bound) {
    // The ingress takes its ports through packet-filter rules, not a socket: nothing fails to start, but
    // the listener no longer gets this port's traffic from the network.
    return warn(
        name, fmt::format("in use by {}: the ingress takes this port's traffic from the network away from it",
                          fmt::join(who, ", ")));
  }
  return failed(name, fmt::format("in use by {}: the cluster binds it", fmt::join(who, ", ")));
}

// Swap never fails the check: it is off, on with a warning, or unreadable with a warning. The
// table counts in KiB, hence the factor of 1024 before sizeText, which takes bytes.
PreflightCheck checkSwap(const PreflightInput& in) {
  auto table = fs().readFile(joinPath(in.procRoot, "swaps"));
  if (!table) return warn("swap", "could not read swap state: " + table.error().message());
  SwapState s = parseSwaps(*table);
  if (s.areas == 0) return pass("swap", "off");
  return warn("swap",
              fmt::format("on ({} in {} area(s)): Kubernetes 1.23 does not support swap; memory limits and "
                          "evictions of the Sensor's pods become unpredictable",
                          sizeText(s.totalKiB * 1024), s.areas));
}

}  // namespace

const char* checkStatusName(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  // A value outside the enumeration ends up here and reads as the worst status, not as a pass.
  return "fail";
}

int PreflightReport::count(CheckStatus s) const {
  return static_cast<int>(
      std::count_if(checks.begin(), checks.end(), [&](const auto& c) { return c.status == s; }));
}

Result<SpaceInfo> hostSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(pathError("statvfs", path, errno));
  // f_bavail counts the blocks open to unprivileged users, without those reserved for root, and is
  // given in units of f_frsize. Widening it before the multiplication keeps large volumes from
  // overflowing. f_fsid is what lets checkDisk see that two directories share a file system.
  return SpaceInfo{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_fsid)};
}

uint64_t requiredSpace(uint64_t archiveBytes) { return archiveBytes; }
// zstd-compressed layers unpack to two or three times their size; the Sensor's own data needs room too.
uint64_t recommendedSpace(uint64_t archiveBytes) { return 3 * archiveBytes + 2 * kGiB; }

// The TCP ports to examine, each listed once in ascending order. The ingress ports are left out
// for rke2, and a value outside 1 to 65535 is dropped instead of being checked.
std::vector<uint16_t> clusterPorts(const PreflightInput& in) {
  std::vector<uint16_t> ports = {6443, 10250};
  if (in.distro == "rke2") {
    ports.push_back(9345);  // RKE2's supervisor
  } else {
    for (int p : {in.ingressPort, in.ingressPortSSL}) {
      if (p > 0 && p < 65536) ports.push_back(static_cast<uint16_t>(p));
    }
  }
  std::sort(ports.begin(), ports.end());
  // std::unique removes only neighbouring duplicates, which is why the sort comes first. An
  // ingress port set to 6443 is then checked once, not twice.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

PreflightInput preflightInputFor(const Kubernetes& k, const API& api, const std::string& archive) {
  PreflightInput in;
  in.distro = k.Distro;
  in.dataDir = k.DataDir;
  in.managementInterface = k.ManagementInterface.Name;
  in.managementWait = k.ManagementInterface.Wait;
  in.monitoringInterface = k.MonitoringInterface.Name;
  // Clamping to one step beyond the valid range keeps a bad value recognisably bad: 70000 becomes
  // 65536 and -5 becomes 0, and clusterPorts drops both. A plain cast of 70000 to 16 bits would
  // have given the valid-looking port 4464.
  in.ingressPort = static_cast<int>(std::clamp<int64_t>(api.Ingress.ListenPort, 0, 65536));
  in.ingressPortSSL = static_cast<int>(std::clamp<int64_t>(api.Ingress.ListenPortSSL, 0, 65536));
  // The caller's archive is added to the distribution's own ones, not used in their place, so
  // checkDisk sums up those of them that exist.
  if (!archive.empty()) in.archives.push_back(archive);
  if (k.Distro == "rke2") {
    in.archives.push_back(kRKE2CoreArchive);
    in.archives.push_back(kRKE2CanalArchive);
  } else {
    in.archives.push_back(kK3SAirgapArchive);
  }
  struct utsname u {};
  if (::uname(&u) == 0) in.machine = u.machine;
  in.toolMachine = kToolMachine;
  return in;
}

PreflightReport runPreflight(const PreflightInput& in) {
  PreflightReport r;
  r.checks.push_back(checkRoot(in));
  r.checks.push_back(checkArchitecture(in));
  r.checks.push_back(checkKernel(in));
  for (auto& c : checkDisk(in)) r.checks.push_back(std::move(c));
  r.checks.push_back(checkInterface(in, "management", "sensor.management_interface.name",
                                    in.managementInterface, in.managementWait));
  // There is no wait setting to pass for this interface, so a monitoring interface that is named
  // but absent fails at once.
  r.checks.push_back(
      checkInterface(in, "monitoring", "sensor.monitoring_interface.name", in.monitoringInterface, false));
  for (const char* m : {"overlay", "br_netfilter"}) r.checks.push_back(checkModule(in, m));
  for (uint16_t p : clusterPorts(in)) {
    // A port that only the ingress uses is reached through packet-filter rules, so a stranger
    // holding it gives a warning. 6443 and 10250 stay bound ports even when an ingress setting
    // names them, and a stranger there fails the check.
    bool ingress = in.distro != "rke2" && (p == in.ingressPort || p == in.ingressPortSSL);
    r.checks.push_back(checkPort(in, p, !ingress || p == 6443 || p == 10250));
  }
  r.checks.push_back(checkDistributions(in));
  r.checks.push_back(checkSwap(in));
  return r;
}

}  // namespace sw
