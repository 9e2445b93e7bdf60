// The K3s development stand-in: one executable answering as `k3s`, and as `kubectl`, `crictl` and
// `ctr` through the links the installation script makes, as the K3s executable does.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/log.h"
#include "crictl.h"
#include "etcd_snapshot.h"
#include "kubectl.h"
#include "node_config.h"
#include "processes.h"
#include "server.h"

namespace {

// `ctr` is the host's, pointed at K3s's containerd; images land in Kubernetes's namespace unless the
// caller names another one, as with K3s.
int runCtr(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ctr", "-a", sw::standin::kContainerdSocket};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  if (const char* ns = std::getenv("CONTAINERD_NAMESPACE"); ns == nullptr || *ns == '\0') {
    ::setenv("CONTAINERD_NAMESPACE", "k8s.io", 1);
  }
  std::string ctr = sw::standin::hostTool("ctr");
  if (!ctr.empty()) ::execv(ctr.c_str(), ptrs.data());
  std::cerr << "ctr: " << std::strerror(errno) << "\n";
  return 1;
}

int usage() {
  const auto& d = sw::standin::distribution();
  std::cerr << "usage: " << d.name << " server|kubectl|crictl|ctr|etcd-snapshot [arguments]\n"
            << "(sablewirectl's development stand-in for " << d.name << " " << d.version << ")\n";
  return 1;
}

// Installed as `rke2` (and reached through the tool links RKE2 unpacks, which point at that file), the
// executable answers as RKE2.
void chooseDistribution(const std::string& self) {
  auto exe = sw::fs().readlink("/proc/self/exe");
  std::string file = exe ? sw::baseName(*exe) : self;
  if (file == "rke2" || self == "rke2") sw::standin::useDistribution(sw::standin::rke2Distribution());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string self = sw::baseName(argv[0]);
  chooseDistribution(self);
  if (self != "kubectl" && self != "crictl" && self != "ctr") {
    if (args.empty()) return usage();
    self = args[0];
    args.erase(args.begin());
  }
  if (self == "server") return sw::standin::runServer(args);
  if (self == "kubectl") return sw::standin::runKubectl(args);
  if (self == "crictl") return sw::standin::runCrictl(args);
  if (self == "ctr") return runCtr(args);
  if (self == "etcd-snapshot") return sw::standin::runEtcdSnapshot(args);
  if (self == "--version" || self == "-v" || self == "version") {
    const auto& d = sw::standin::distribution();
    std::cout << d.name << " version " << d.version << " (sablewirectl development stand-in)\n";
    return 0;
  }
  return usage();
}
