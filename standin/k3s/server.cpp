#include "server.h"

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "cluster_reset.h"
#include "helper_payload.h"
#include "image_import.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "kube/rest_transport.h"
#include "node_config.h"
#include "node_object.h"
#include "processes.h"
#include "standin_paths.h"

namespace sw::standin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Children and the signals that end the stand-in, watched together.
class Supervisor {
 public:
  Status init() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, s);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail("cannot block signals");
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd_ < 0) return fail("cannot watch signals");
    return {};
  }

  Status start(const ChildSpec& spec) {
    auto c = Child::start(spec);
    if (!c) return fail(wrap("starting " + spec.name, c.error()));
    log::info("Started {} (pid {}), output in {}", spec.name, c->pid(), spec.logFile);
    children_.push_back(std::move(*c));
    logs_.push_back(spec.logFile);
    return {};
  }

  // Waits until `ready()` holds. Fails when `limit` passes, a child ends or a stop signal arrives.
  Status waitUntil(const std::function<bool()>& ready, milliseconds limit, const std::string& what) {
    auto deadline = Clock::now() + limit;
    while (!ready()) {
      if (auto s = poll(milliseconds(25)); !s) return s;
      if (stopRequested_) return fail("stopped while waiting for " + what);
      if (Clock::now() >= deadline) return fail(fmt::format("timed out waiting for {}", what));
    }
    return {};
  }

  // Handles signals for at most `timeout`; a child that ended is an error.
  Status poll(milliseconds timeout) {
    pollfd p{sfd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
    signalfd_siginfo si;
    while (::read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stopRequested_ = true;
    }
    for (size_t i = 0; i < children_.size(); ++i) {
      std::string how;
      if (children_[i].running() && children_[i].reap(&how)) {
        return fail(fmt::format("{} exited: {} (see {})", children_[i].name(), how, logs_[i]));
      }
    }
    return {};
  }

  bool stopRequested() const { return stopRequested_; }

  void stopAll() {
    // The API server last, so it saves the objects after everything else has let go of them.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      if (it->running()) log::info("Stopping {}", it->name());
      it->stop(milliseconds(10000));
    }
  }

 private:
  int sfd_ = -1;
  bool stopRequested_ = false;
  std::vector<Child> children_;
  std::vector<std::string> logs_;
};

bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The service manager's notification socket, taken out of the environment before any child starts:
// containerd would otherwise announce readiness in the server's name (K3s does the same).
std::string takeNotifySocket() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  std::string path = sock != nullptr ? sock : "";
  ::unsetenv("NOTIFY_SOCKET");
  return path;
}

// Tells a service manager that the server is up, as K3s does under systemd (Type=notify).
void notifyReady(const std::string& sock) {
  if (sock.empty()) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = sock;
  if (path[0] == '@') path[0] = '\0';  // abstract socket
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const char msg[] = "READY=1\n";
  ::sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

// K3s's token form: "K10" + SHA-256 of the cluster CA + "::server:" + a random password.
Result<std::string> newToken(const std::string& caPath) {
  auto ca = fs().readFile(caPath);
  if (!ca) return fail(ca.error());
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(ca->data(), ca->size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char secret[16];
  if (::getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret))
    return fail("no random data");
  return "K10" + toHex({reinterpret_cast<const char*>(digest), len}) +
         "::server:" + toHex({reinterpret_cast<const char*>(secret), sizeof secret});
}

// A token given by configuration (RKE2 takes one from its file, flags or environment) replaces the one
// on disk; otherwise the first start makes one. server/agent-token is written only when an agent token is
// configured, as K3s v1.23 does: its agents use the server token otherwise.
Status writeTokens(const std::string& dataDir, const std::string& given, const std::string& givenAgent) {
  const std::string server = joinPath(dataDir, "server");
  const std::string token = joinPath(server, "token");
  if (!given.empty()) {
    if (auto s = fs().writeFile(token, given + "\n", 0600); !s) return s;
  } else if (!fs().exists(token)) {
    auto t = newToken(joinPath(server, "tls/ca.crt"));
    if (!t) return fail(wrap("creating the server token", t.error()));
    if (auto s = fs().writeFile(token, *t + "\n", 0600); !s) return s;
  }
  if (!givenAgent.empty()) return fs().writeFile(joinPath(server, "agent-token"), givenAgent + "\n", 0600);
  return {};
}

Status writeKubeconfig(const ServerConfig& cfg, const std::string& source) {
  auto text = fs().readFile(source);
  if (!text) return fail(text.error());
  mode_t mode = 0600;
  if (!cfg.writeKubeconfigMode.empty())
    mode = static_cast<mode_t>(std::strtol(cfg.writeKubeconfigMode.c_str(), nullptr, 8));
  if (auto s = fs().mkdirAll(dirName(cfg.writeKubeconfig), 0755); !s) return s;
  if (auto s = fs().writeFile(cfg.writeKubeconfig, *text, mode); !s) return s;
  log::info("Wrote kubeconfig {}", cfg.writeKubeconfig);
  return {};
}

// The directory name of this release's unpacked tools ("standin-v1.23.14-k3s1").
std::string releaseDirName() {
  std::string v = distribution().version;
  std::replace(v.begin(), v.end(), '+', '-');
  return "standin-" + v;
}

// K3s unpacks its tools into data/<hash>/bin; the stand-in links the host's containerd shim and runc
// there instead, so the shims' command lines carry that path as K3s's do (the kill scripts look for it).
Result<std::string> prepareBinDir(const std::string& dataDir) {
  const std::string dir = joinPath(dataDir, "data/" + releaseDirName() + "/bin");
  if (auto s = fs().mkdirAll(dir, 0755); !s) return fail(s.error());
  for (const char* tool : {"containerd-shim-runc-v2", "runc"}) {
    std::string target = lookPath(tool);
    std::string link = joinPath(dir, tool);
    if (target.empty()) continue;
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) return fail(pathError("symlink", link, errno));
  }
  std::string current = joinPath(dataDir, "data/current");
  ::unlink(current.c_str());
  if (::symlink(releaseDirName().c_str(), current.c_str()) != 0)
    return fail(pathError("symlink", current, errno));
  return dir;
}

Status renderContainerdConfig(const ServerConfig& cfg, const std::string& binDir) {
  const std::string etc = joinPath(cfg.dataDir, "agent/etc/containerd");
  if (auto s = fs().mkdirAll(etc, 0755); !s) return s;
  std::string tmpl = joinPath(etc, "config.toml.tmpl");
  if (fs().exists(tmpl)) {
    log::info("Using containerd template at {}", tmpl);
  } else {
    tmpl = joinPath(dirName(binDir), "config.toml.tmpl");
    if (auto s = fs().writeFile(tmpl, std::string(defaultContainerdTemplate()), 0600); !s) return s;
  }
  auto registries = loadRegistries(cfg.privateRegistry);
  if (!registries) return fail(registries.error());
  if (fs().exists(cfg.privateRegistry))
    log::info("Using private registry config file at {}", cfg.privateRegistry);
  nlohmann::json data = templateData(cfg, detectHostFacts(binDir), *registries);
  CommandOutput o = runHelper({"template", tmpl, joinPath(etc, "config.toml")}, toJSON(data));
  if (!o.status) return fail(wrapText(fmt::format("rendering {}: {}", tmpl, o.err), o.status.error()));
  return {};
}

// RKE2 puts kubectl, ctr and crictl into data directory + /bin; here they are links to this executable,
// which answers to those names.
Status unpackTools(const std::string& dataDir) {
  auto self = fs().readlink("/proc/self/exe");
  if (!self) return fail(self.error());
  const std::string dir = joinPath(dataDir, "bin");
  if (auto s = fs().mkdirAll(dir, 0755); !s) return s;
  for (const char* tool : {"kubectl", "ctr", "crictl"}) {
    std::string link = joinPath(dir, tool);
    ::unlink(link.c_str());
    if (::symlink(self->c_str(), link.c_str()) != 0) return fail(pathError("symlink", link, errno));
  }
  return {};
}

// RKE2's node password file no longer matches once the cluster's token changed (a restore from another
// cluster's snapshot): the server then refuses to start until the file is removed.
const char* kPasswordMismatch =
    "Node password rejected, duplicate hostname or contents of '/etc/rancher/node/password' may not match "
    "server node-passwd entry";

std::string effectiveToken(const ServerConfig& cfg) {
  if (!cfg.token.empty()) return cfg.token;
  auto t = fs().readFile(joinPath(cfg.dataDir, "server/token"));
  return t ? *t : "";
}

Status checkPasswordFile(const ServerConfig& cfg) {
  auto passwd = fs().readFile(joinPath(cfg.dataDir, "server/cred/passwd"));
  if (!passwd) return {};
  std::string token = effectiveToken(cfg);
  if (!token.empty() && *passwd != tokenDigest(token) + "\n") return fail(kPasswordMismatch);
  return {};
}

Status writePasswordFile(const ServerConfig& cfg) {
  const std::string cred = joinPath(cfg.dataDir, "server/cred");
  if (auto s = fs().mkdirAll(cred, 0700); !s) return s;
  return fs().writeFile(joinPath(cred, "passwd"), tokenDigest(effectiveToken(cfg)) + "\n", 0600);
}

// RKE2 applies every manifest in data directory + /server/manifests when it starts (create or replace).
Status applyManifests(const std::string& dataDir, const std::string& kubeconfig) {
  const std::string dir = joinPath(dataDir, "server/manifests");
  auto entries = fs().readDir(dir);
  if (!entries) return entries.error().isNotFound() ? Status{} : fail(entries.error());
  auto transport = openCluster(kubeconfig);
  if (!transport) return fail(transport.error());
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    bool manifest = n.ends_with(".yaml") || n.ends_with(".yml") || n.ends_with(".json");
    if (!manifest || n.starts_with(".")) continue;
    const std::string path = joinPath(dir, e.name);
    auto text = fs().readFile(path);
    if (!text) return fail(text.error());
    auto docs = yaml::parseAll(*text);
    if (!docs) return fail(wrap("reading " + path, docs.error()));
    for (const auto& doc : *docs) {
      if (!doc.is_object()) continue;
      HttpRequest req{.method = "POST",
                      .path = "/_fixture/objects",
                      .body = toJSON(doc),
                      .contentType = "application/json"};
      auto answer = (*transport)->send(req);
      if (!answer) return fail(wrap("applying " + path, answer.error()));
      if (auto d = decodeAnswer(*answer); !d) return fail(wrap("applying " + path, d.error()));
    }
    log::info("Applied manifest {}", path);
  }
  return {};
}

double readinessDelay() {
  const char* v = std::getenv("SW_K3S_STANDIN_NODE_READY_DELAY");
  return v != nullptr ? std::max(0.0, std::atof(v)) : 0.0;
}

// Tests set SW_STANDIN_WITHHOLD_READY to meet a server that never becomes ready, as an RKE2 whose static
// pods lack their images never does: it never serves its API nor tells the service manager it is up.
bool withholdReadiness() {
  const char* v = std::getenv("SW_STANDIN_WITHHOLD_READY");
  return v != nullptr && *v != '\0';
}

// Tests set SW_STANDIN_HANG_CLUSTER_RESET to meet a cluster reset that never ends, as RKE2's waits until
// etcd answers: it sleeps until it is killed.
bool hangClusterReset() {
  const char* v = std::getenv("SW_STANDIN_HANG_CLUSTER_RESET");
  return v != nullptr && *v != '\0';
}

int serve(Supervisor& sup, const ServerConfig& cfg, const std::string& notifySocket) {
  const std::string& dataDir = cfg.dataDir;
  if (withholdReadiness()) {
    log::warn("withholding readiness (SW_STANDIN_WITHHOLD_READY)");
    while (!sup.stopRequested()) {
      if (auto s = sup.poll(milliseconds(200)); !s) return 1;
    }
    return 0;
  }
  for (const char* d : {"agent/containerd", "agent/images", "server/tls", "server/db"}) {
    // The datastore and the certificates' keys are the owner's alone.
    mode_t mode = std::string_view(d).rfind("server/", 0) == 0 ? 0700 : 0755;
    if (auto s = fs().mkdirAll(joinPath(dataDir, d), mode); !s) {
      log::error("{}", s.error().message());
      return 1;
    }
  }
  if (auto s = fs().mkdirAll(kContainerdState, 0711); !s) {
    log::error("{}", s.error().message());
    return 1;
  }
  auto binDir = prepareBinDir(dataDir);
  if (!binDir) {
    log::error("preparing {}: {}", dataDir, binDir.error().message());
    return 1;
  }
  if (auto s = renderContainerdConfig(cfg, *binDir); !s) {
    log::error("{}", s.error().message());
    return 1;
  }
  if (auto s = fs().writeFile(joinPath(dataDir, "agent/etc/crictl.yaml"),
                              fmt::format("runtime-endpoint: unix://{}\n", kContainerdSocket), 0600);
      !s) {
    log::error("{}", s.error().message());
    return 1;
  }
  const bool rke2 = distribution().name == "rke2";
  if (rke2) {
    if (auto s = checkPasswordFile(cfg); !s) {
      log::fatal("{}", s.error().message());
      return 1;
    }
    if (auto s = unpackTools(dataDir); !s) {
      log::error("unpacking the tools: {}", s.error().message());
      return 1;
    }
  }
  // RKE2's datastore is always etcd.
  if (cfg.clusterInit || rke2) {
    // The datastore becomes snapshot-capable (K3s moves it into embedded etcd) and stays so.
    if (auto s = fs().mkdirAll(joinPath(dataDir, "server/db/etcd"), 0700); !s) {
      log::error("{}", s.error().message());
      return 1;
    }
    log::info("Managed etcd cluster initializing");
  }

  // The API stand-in starts first: it takes longest, and containerd comes up meanwhile.
  const std::string tls = joinPath(dataDir, "server/tls");
  const std::string ready = joinPath(tls, "api-ready");
  fs().removeAll(ready);
  ChildSpec api{"kube-apiserver",
                {SW_STANDIN_PYTHON, SW_STANDIN_KUBE_API_SERVER, "--workdir", tls, "--port",
                 std::to_string(cfg.httpsPort), "--ready-file", ready, distribution().apiFlag, "--state-dir",
                 joinPath(dataDir, "server/db")},
                {},
                joinPath(dataDir, "server/kube-apiserver.log")};
  ChildSpec containerd{
      "containerd",
      {"containerd", "-c", joinPath(dataDir, "agent/etc/containerd/config.toml"), "-a", kContainerdSocket,
       "--state", kContainerdState, "--root", joinPath(dataDir, "agent/containerd")},
      {"PATH=" + *binDir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      joinPath(dataDir, "agent/containerd/containerd.log")};
  Status started = sup.start(api);
  if (started) started = sup.start(containerd);
  if (started) {
    started =
        sup.waitUntil([] { return socketAnswers(kContainerdSocket); }, milliseconds(30000), "containerd");
  }
  if (started) log::info("containerd is now running");
  if (started) importImages(joinPath(dataDir, "agent/images"));
  if (started) {
    started = sup.waitUntil([&] { return fs().exists(ready); }, milliseconds(30000), "the Kubernetes API");
  }
  if (started) started = writeKubeconfig(cfg, joinPath(tls, "kubeconfig.yaml"));
  if (started) started = writeTokens(dataDir, cfg.token, cfg.agentToken);
  if (started && rke2) started = writePasswordFile(cfg);
  if (started && rke2) started = applyManifests(dataDir, cfg.writeKubeconfig);
  if (started) log::info("Kube API server is now running");
  std::unique_ptr<NodeRegistration> node;
  if (started) {
    auto n = NodeRegistration::open(cfg.writeKubeconfig, nodeNameOf(cfg), cfg.nodeIP);
    if (n) {
      node = std::move(*n);
      started = node->setReady(false);
    } else {
      started = fail(n.error());
    }
  }
  auto readyAt = Clock::now() + milliseconds(static_cast<int64_t>(readinessDelay() * 1000));
  if (started && readinessDelay() == 0) {
    started = node->setReady(true);
    node.reset();
  }
  if (!started) {
    if (!sup.stopRequested()) log::error("{}", started.error().message());
    return sup.stopRequested() ? 0 : 1;
  }
  notifyReady(notifySocket);
  log::info("{} is up and running", distribution().name);
  while (!sup.stopRequested()) {
    if (auto s = sup.poll(milliseconds(200)); !s) {
      log::error("{}", s.error().message());
      return 1;
    }
    if (node && Clock::now() >= readyAt) {
      if (auto s = node->setReady(true); !s) log::warn("node status: {}", s.error().message());
      node.reset();
    }
  }
  log::info("Shutting down");
  return 0;
}

}  // namespace

const std::vector<std::string>& serverFlags() {
  static const std::vector<std::string> flags = {"config",
                                                 "data-dir",
                                                 "node-name",
                                                 "node-ip",
                                                 "cluster-init",
                                                 "snapshotter",
                                                 "pause-image",
                                                 "system-default-registry",
                                                 "flannel-backend",
                                                 "selinux",
                                                 "write-kubeconfig",
                                                 "write-kubeconfig-mode",
                                                 "private-registry",
                                                 "https-listen-port",
                                                 "token",
                                                 "agent-token",
                                                 "cluster-reset",
                                                 "cluster-reset-restore-path"};
  return flags;
}

namespace {

// K3s's server unpacks itself into <data dir>/data/<hash>/bin and re-executes from there, so the running
// server's /proc/PID/exe names that copy, not the installed executable. The stand-in does the same (once
// per release, as the unpacking is); RKE2 runs from its installed executable.
void reexecFromDataDir(const ServerConfig& cfg, const std::vector<std::string>& args) {
  if (distribution().name != "k3s") return;
  auto self = fs().readlink("/proc/self/exe");
  if (!self) return;
  const std::string dir = joinPath(cfg.dataDir, "data/" + releaseDirName() + "/bin");
  const std::string copy = joinPath(dir, "k3s");
  if (*self == copy) return;
  auto mine = fs().stat(*self);
  auto theirs = fs().stat(copy);
  if (!theirs || !mine || theirs->size != mine->size) {
    if (auto s = fs().mkdirAll(dir, 0755); !s) return;
    if (auto s = fs().copyFile(*self, copy, 0755); !s) {
      log::warn("could not unpack into {}: {}", dir, s.error().message());
      return;
    }
  }
  std::vector<std::string> argv{"k3s", "server"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  ::execv(copy.c_str(), ptrs.data());
  log::warn("could not re-execute {}: {}", copy, std::strerror(errno));
}

}  // namespace

int runServer(const std::vector<std::string>& args) {
  auto cfg = loadServerConfig(args, serverFlags());
  if (!cfg) {
    log::error("{}", cfg.error().message());
    return 1;
  }
  if (!cfg->clusterReset) reexecFromDataDir(*cfg, args);
  if (cfg->clusterReset) {
    if (hangClusterReset()) {
      log::warn("cluster reset hangs until killed (SW_STANDIN_HANG_CLUSTER_RESET)");
      for (;;) ::pause();
    }
    if (auto s = clusterReset(*cfg); !s) {
      log::fatal("{}", s.error().message());
      return 1;
    }
    return 0;
  }
  log::info("Starting {} {} (sablewirectl development stand-in)", distribution().name,
            distribution().version);
  Supervisor sup;
  if (auto s = sup.init(); !s) {
    log::error("{}", s.error().message());
    return 1;
  }
  int status = serve(sup, *cfg, takeNotifySocket());
  sup.stopAll();
  return status;
}

}  // namespace sw::standin
