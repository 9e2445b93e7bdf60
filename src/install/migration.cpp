#include "install/migration.h"

#include <unistd.h>

#include <random>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/json_lookup.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "host/processes.h"
#include "host/trusted_executable.h"
#include "install/image_lists.h"
#include "install/k3s_installer.h"
#include "install/rke2_installer.h"
#include "install/stop_purge.h"
#include "kube/deletes.h"
#include "kube/kube_api_client.h"
#include "kube/resource_ops.h"
#include "kube/waits.h"

extern char** environ;

namespace sw {
namespace {

std::vector<std::string> textList(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return out;
}

// The names of a list's items, in order; an item without a text name is passed over: the list comes from
// a peer and is never trusted to have the shape asked for.
std::vector<std::string> itemNames(const nlohmann::json& list) {
  std::vector<std::string> names;
  for (const auto& item : jsonArray(list, {"items"})) {
    if (std::string name = jsonText(item, {"metadata", "name"}); !name.empty())
      names.push_back(std::move(name));
  }
  return names;
}

std::string text(const nlohmann::json& doc, const char* key) {
  if (!doc.contains(key)) return "";
  const auto& v = doc[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Keys the record does not know are dropped, as a typed decode drops them.
Result<K3SInstallerConfig> parseK3SConfig(std::string_view yamlText) {
  auto doc = yaml::parseFirst(yamlText);
  if (!doc) return fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) return fail("yaml: the configuration is not a mapping");
  nlohmann::json d = doc->is_null() ? nlohmann::json::object() : *doc;
  K3SInstallerConfig c;
  c.KubeletArg = textList(d.value("kubelet-arg", nlohmann::json()));
  c.ClusterCIDR = text(d, "cluster-cidr");
  c.ServiceCIDR = text(d, "service-cidr");
  c.Disable = textList(d.value("disable", nlohmann::json()));
  c.NodeIP = text(d, "node-ip");
  c.NodeExternalIP = text(d, "node-external-ip");
  c.SecretsEncryption = d.value("secrets-encryption", nlohmann::json(false)) == true;
  c.SELinux = d.value("selinux", nlohmann::json(false)) == true;
  c.DefaultLocalStoragePath = text(d, "default-local-storage-path");
  c.DataDir = text(d, "data-dir");
  c.ClusterInit = d.value("cluster-init", nlohmann::json(false)) == true;
  c.ClusterDNS = text(d, "cluster-dns");
  c.KubeProxyArg = textList(d.value("kube-proxy-arg", nlohmann::json()));
  c.NodeName = text(d, "node-name");
  return c;
}

std::string renderK3SConfig(const K3SInstallerConfig& c) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : c.entries()) doc[key] = value;
  return yaml::emit(doc, {.indent = 2, .sortKeys = false});
}

// Copies a file, a directory with its contents, or a symbolic link as a link with the same target.
Status copyEntry(const std::string& from, const std::string& to) {
  auto info = fs().lstat(from);
  if (!info) return fail(info.error());
  if (info->isSymlink) {
    auto target = fs().readlink(from);
    if (!target) return fail(target.error());
    (void)fs().removeAll(to);
    return fs().symlink(*target, to);
  }
  if (info->isDir) {
    if (auto st = fs().mkdirAll(to, info->mode); !st) return st;
    auto entries = fs().readDir(from);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
      if (auto st = copyEntry(joinPath(from, e.name), joinPath(to, e.name)); !st) return st;
    }
    return {};
  }
  return fs().copyFile(from, to, info->mode);
}

// The K3s images directory carried over as k3s-migration-* entries of the RKE2 one.
Status copyK3SImages(const std::string& rke2ImagesDir) {
  auto info = fs().stat(kK3SImagesDir);
  if (!info || !info->isDir) return {};
  auto entries = fs().readDir(kK3SImagesDir);
  if (!entries) {
    return fail(fatalError(
        fmt::format("error reading images dir: {}: {}", kK3SImagesDir, entries.error().message())));
  }
  if (auto st = fs().mkdirAll(rke2ImagesDir, 0755); !st) return st;
  for (const auto& e : *entries) {
    std::string from = joinPath(kK3SImagesDir, e.name);
    std::string to = joinPath(rke2ImagesDir, "k3s-migration-" + e.name);
    log::info("copying {} to {}", from, to);
    if (auto st = copyEntry(from, to); !st)
      return fail(wrap(fmt::format("error copying {} to {}", from, to), st.error()));
  }
  return {};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      if (v.substr(0, v.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Result<std::string> getK3S(const std::string& binDir) {
  auto procs = listProcesses();
  if (!procs) return fail(fatalError(fmt::format("error retrieving processes: {}", procs.error().message())));
  const std::string installed = joinPath(binDir, "k3s");
  for (const auto& p : *procs) {
    if (!p.nameKnown) {
      log::warn("problem getting process name for {}", p.pid);
      continue;
    }
    if (p.name.find("k3s") == std::string::npos) continue;
    // A K3s that has ended (a zombie its parent has not reaped yet) runs nothing and has no executable.
    if (p.exited) {
      log::debug("process {} ({}) has exited: not k3s", p.pid, p.name);
      continue;
    }
    // The executable is run as root below: only root's own K3s counts, never a process anyone could
    // start under a name of their choosing.
    if (!p.root) {
      log::debug("process {} ({}) is not run by root: not k3s", p.pid, p.name);
      continue;
    }
    auto exe = processExecutable(p.pid);
    if (!exe) return fail(fmt::format("could not find executable path of {}", p.name));
    // K3s as this host installs it: the bin directory's k3s, or the copy K3s re-executes itself from
    // under its data directory.
    if (*exe != installed && exe->rfind(std::string(kK3SDataDir) + "/data/", 0) != 0) {
      log::debug("process {} ({}) runs {}: not the k3s of {}", p.pid, p.name, *exe, binDir);
      continue;
    }
    if (fs().exists(*exe) && fs().exists(kK3SKubeconfig)) {
      if (auto trusted = checkTrustedExecutable(*exe); !trusted) {
        // A K3s is running, so a fresh RKE2 beside it is no answer either: stop here.
        return fail(fatalError(trusted.error().message()));
      }
      log::info("k3s is running and executable is at {}", *exe);
      return *exe;
    }
  }
  return fail("could not determine if k3s is running on this system");
}

std::string selectSnapshot(const std::vector<std::string>& entries, const std::string& name) {
  std::string found;
  for (const auto& e : entries) {
    if (e == name || e.rfind(name + "-", 0) == 0) found = e;
  }
  return found;
}

Status postMigrationCleanup(KubeAPIClient& k) {
  auto deletePods = [&](const char* ns, const char* part, const char* shown) -> Status {
    auto pods = GetPods(k, ns);
    if (!pods) return fail(pods.error());
    for (const std::string& name : itemNames(*pods)) {
      if (name.find(part) == std::string::npos) continue;
      log::debug("deleting {}/{}", shown, name);
      if (auto st = DeletePod(k, ns, name); !st) return st;
    }
    return {};
  };
  struct Step {
    const char* line;
    std::function<Status()> run;
  };
  std::vector<Step> steps = {
      {"deleting deployment kube-system/local-path-provisioner",
       [&] { return DeleteDeployment(k, "kube-system", "local-path-provisioner"); }},
      {"deleting deployment ingress-nginx/ingress-nginx-controller",
       [&] { return DeleteDeployment(k, "ingress-nginx", "ingress-nginx-controller"); }},
      {"deleting ingress-nginx/ingress-nginx-* pods",
       [&] { return deletePods("ingress-nginx", "ingress-nginx", "ingress-nginx"); }},
      {"deleting apiservices v1beta.metrics.k8s.io",
       [&] { return DeleteAPIServices(k, "v1beta1.metrics.k8s.io"); }},
      {"deleting deployment kube-system/coredns",
       [&] { return DeleteDeployment(k, "kube-system", "coredns"); }},
      {"deleting service kube-system/kube-dns", [&] { return DeleteService(k, "kube-system", "kube-dns"); }},
      {"deleting kube-system/coredns-* pods",
       [&] { return deletePods("kube-system", "coredns", "coredns"); }},
      {"deleting service account kube-system/coredns",
       [&] { return DeleteServiceAccount(k, "kube-system", "coredns"); }},
      {"deleting ingressclass nginx", [&] { return DeleteIngressClass(k, "nginx"); }},
      {"deleting service ingress-nginx/ingress-nginx-controller",
       [&] { return DeleteService(k, "ingress-nginx", "ingress-nginx-controller"); }},
      {"deleting validatingwebhookconfigurations ingress-nginx-admission",
       [&] { return DeleteValidatingWebhookConfiguration(k, "ingress-nginx-admission"); }},
      {"deleting namespace ingress-nginx", [&] { return DeleteNamespace(k, "ingress-nginx"); }},
  };
  for (const auto& s : steps) {
    log::debug("{}", s.line);
    if (auto st = s.run(); !st) return st;
  }
  return {};
}

namespace {

struct Tokens {
  std::string server, agent;
};

Result<Tokens> readTokens() {
  log::debug("reading server token");
  auto token = fs().readFile(kK3STokenPath);
  if (!token) return fail(fmt::format("could not read {}", kK3STokenPath));
  log::debug("reading agent token");
  Tokens t{trimSpace(*token), ""};
  // K3s writes agent-token only when one was configured; its agents use the server token otherwise.
  if (auto agentToken = fs().readFile(kK3SAgentTokenPath)) {
    t.agent = trimSpace(*agentToken);
  } else if (agentToken.error().isNotFound()) {
    log::debug("no {}: the agents use the server token", kK3SAgentTokenPath);
    t.agent = t.server;
  } else {
    return fail(fmt::format("could not read {}", kK3SAgentTokenPath));
  }
  log::addSecret(t.server);
  log::addSecret(t.agent);
  return t;
}

// The marker holds the snapshot's path on its first line, then "image NAME" for each image K3s held
// (RKE2 must load them, and K3s's containerd is gone on a resumed run), then a line for each stage passed.
std::string renderMarker(const MigrationMarker& m) {
  std::string text = m.snapshot + "\n";
  for (const auto& i : m.images) text += "image " + i + "\n";
  if (m.k3sDisabled) text += "k3s-disabled\n";
  if (m.restored) text += "restored\n";
  return text;
}

Status writeMarker(const MigrationMarker& m) {
  return fs().writeFile(kMigrationMarker, renderMarker(m), 0600);
}

// Stops and disables K3s for good; each step is harmless to repeat, so a resumed run does them again until
// the marker records them done.
Status retireK3S(ServiceManager& k3s) {
  // The kill-all script by its bare name, found on PATH and never in the working directory; root runs it.
  std::string killAll = lookPath("k3s-killall.sh");
  if (killAll.empty()) {
    return fail(fmt::format("error stopping k3s: k3s-killall.sh: not found on PATH ({})", searchPath()));
  }
  if (auto trusted = checkTrustedExecutable(killAll); !trusted) {
    return fail(wrap("error stopping k3s", trusted.error()));
  }
  if (auto st = stopDistribution(k3s, {"k3s", killAll}); !st) return st;
  log::debug("disabling k3s service");
  return k3s.Disable();
}

// From the first RKE2 start on: K3s is stopped and its snapshot is on disk.
Status finishMigration(RKE2Installer& rke2, const Tokens& tokens, MigrationMarker& marker,
                       const std::string& archive) {
  std::string list = sensorImageList();
  for (const auto& n : marker.images) list += n + "\n";
  setSensorImageList(std::move(list));
  if (!marker.restored) {
    // The K3s archives go over before RKE2 first starts: its image wait needs K3s's images.
    if (auto st = copyK3SImages(rke2.images().imagesDir()); !st) return st;
    if (auto st = rke2.bootstrap(archive); !st)
      return fail(wrap("error attempting to migrate from k3s to rke2", st.error()));
    if (auto st = rke2.Stop(); !st) return fail(wrap("error stopping rke2", st.error()));
  }
  log::debug("updating rke2 configuration");
  rke2.Config.Token = tokens.server;
  rke2.Config.AgentToken = tokens.agent;
  if (auto st = rke2.writeConfig(); !st) return st;
  if (!marker.restored) {
    if (auto st = fs().removeAll(joinPath(rke2.dataDir(), "server/db")); !st) {
      return fail(wrap("error removing server/db", st.error()));
    }
    log::debug("loading snapshot into rke2");
    // The tokens reach RKE2 through its configuration file and environment, never its argument list.
    Command restore{
        .program = joinPath(rke2.binDir(), "rke2"),
        .args = {"server", "--cluster-reset", "--cluster-reset-restore-path=" + marker.snapshot},
        .env = environmentWith({"RKE2_TOKEN=" + tokens.server, "RKE2_AGENT_TOKEN=" + tokens.agent}),
        .combineOutput = true,
        // The reset waits until etcd answers, which may be never: it gets the readiness budget.
        .timeout = kRestoreTimeout};
    if (auto st = rke2.removePasswordFile(); !st) return st;
    std::string shown;
    for (const auto& a : restore.args) shown += (shown.empty() ? "" : " ") + a;
    log::debug("running 'rke2 {}'", shown);
    CommandOutput out = runner().run(restore);
    if (out.timedOut) {
      return fail(
          wrapText(fmt::format("problem restoring from etcd snapshot: 'rke2 {}' did not finish within "
                               "{} and was stopped: {}",
                               shown, formatDuration(kRestoreTimeout), out.out),
                   out.status.error()));
    }
    if (!out.status) {
      return fail(wrapText(
          fmt::format("problem restoring from etcd snapshot: {}: {}", out.status.error().message(), out.out),
          out.status.error()));
    }
    // Restoring again would drop what the restored cluster has done since: a later run only starts it.
    marker.restored = true;
    if (auto st = writeMarker(marker); !st) return st;
  }
  if (auto st = rke2.bootstrap(archive); !st) return fail(wrap("error starting rke2", st.error()));
  auto rke2Client = NewKubeAPIClient(kK3SKubeconfig);
  if (!rke2Client) return fail(rke2Client.error());
  if (auto st = postMigrationCleanup(**rke2Client); !st) return st;
  // The cluster's objects are in RKE2 now: a later run has nothing to resume.
  if (auto st = clearMigrationMarker(); !st) return st;
  log::debug("waiting for rke2 nginx to be ready");
  return waitForResources({{"service",
                            "kube-system",
                            {"rke2-coredns-rke2-coredns", "rke2-ingress-nginx-controller",
                             "rke2-ingress-nginx-controller-admission"}},
                           {"daemonset", "kube-system", {"rke2-canal", "rke2-ingress-nginx-controller"}}},
                          **rke2Client, kMigrationWaitSeconds);
}

std::shared_ptr<ServiceManager> k3sService() { return NewServiceManager("k3s", "", ""); }

}  // namespace

MigrationMarker parseMigrationMarker(std::string_view text) {
  MigrationMarker m;
  bool first = true;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (first) {
      m.snapshot = line;
      first = false;
    } else if (line.rfind("image ", 0) == 0) {
      m.images.push_back(line.substr(6));
    } else if (line == "k3s-disabled") {
      m.k3sDisabled = true;
    } else if (line == "restored") {
      m.k3sDisabled = m.restored = true;
    }
  }
  return m;
}

Result<std::optional<MigrationMarker>> unfinishedMigration() {
  auto text = fs().readFile(kMigrationMarker);
  if (!text) {
    if (text.error().isNotFound()) return std::optional<MigrationMarker>();
    return fail(wrap(fmt::format("could not read {}", kMigrationMarker), text.error()));
  }
  MigrationMarker m = parseMigrationMarker(*text);
  auto refuse = [&](const std::string& why) {
    return fail(fmt::format(
        "cannot finish the interrupted migration recorded in {}: {}; remove that file to install rke2 "
        "afresh without the k3s cluster's objects",
        kMigrationMarker, why));
  };
  // Once restored, the cluster lives in RKE2's own datastore and the snapshot is no longer needed.
  if (!m.restored && (m.snapshot.empty() || !fs().exists(m.snapshot))) {
    log::warn("the snapshot {} of an interrupted migration is gone; installing rke2 afresh", m.snapshot);
    if (auto st = clearMigrationMarker(); !st) return fail(st.error());
    return std::optional<MigrationMarker>();
  }
  for (const char* needed : {kK3SKubeconfig, kK3STokenPath}) {
    if (!fs().exists(needed)) return refuse(fmt::format("{} is gone", needed));
  }
  return std::optional<MigrationMarker>(std::move(m));
}

Status clearMigrationMarker() {
  if (auto st = fs().remove(kMigrationMarker); !st && !st.error().isNotFound()) return st;
  return {};
}

Status resumeMigration(RKE2Installer& rke2, MigrationMarker marker, const std::string& archive) {
  auto tokens = readTokens();
  if (!tokens) return fail(tokens.error());
  if (!marker.k3sDisabled) {
    // Cut short between the marker and the disable: K3s may still be enabled and start beside RKE2 at
    // the next boot.
    auto k3s = k3sService();
    if (auto st = retireK3S(*k3s); !st) return st;
    marker.k3sDisabled = true;
    if (auto st = writeMarker(marker); !st) return st;
  }
  return finishMigration(rke2, *tokens, marker, archive);
}

Status migrateFromK3s(RKE2Installer& rke2, const std::string& k3sPath, const std::string& archive) {
  auto tokens = readTokens();
  if (!tokens) return fail(tokens.error());

  log::debug("creating snapshot dir");
  if (auto st = fs().mkdirAll(kSnapshotDir, 0755); !st)
    return fail(wrap("could not create snapshot dir", st.error()));
  log::debug("reading k3s config file");
  auto configText = fs().readFile(kK3SConfigPath);
  if (!configText) return fail(wrap("problem reading k3s.yaml", configText.error()));
  auto config = parseK3SConfig(*configText);
  if (!config) return fail(wrap("problem unmarshalling k3s config", config.error()));
  log::debug("updating k3s config file");
  config->ClusterInit = true;
  log::debug("writing k3s config file");
  if (auto st = fs().writeFile(kK3SConfigPath, renderK3SConfig(*config), 0700); !st) return st;

  log::debug("restarting k3s");
  K3SInstaller k3s;
  k3s.KubeInstallConfig = std::make_shared<sw::KubeInstallConfig>();
  k3s.KubeInstallConfig->ServiceManager = k3sService();
  k3s.KubeInstallConfig->Kubernetes.Install = true;
  if (auto st = k3s.KubeInstallConfig->ServiceManager->Restart(); !st) return st;
  if (auto st = k3s.isReady(); !st) return st;
  auto k3sClient = NewKubeAPIClient(kK3SKubeconfig);
  if (!k3sClient) return fail(k3sClient.error());
  KubeAPIClient& k3sKube = **k3sClient;

  auto deployments = GetDeployments(k3sKube, "ingress-nginx");
  if (!deployments) return fail(deployments.error());
  log::debug("scaling down ingress-nginx deployments");
  for (const std::string& name : itemNames(*deployments)) {
    if (auto st = ScaleDeployment(k3sKube, 0, "ingress-nginx", name); !st) {
      return fail(wrap(fmt::format("error scaling deployment {}", name), st.error()));
    }
  }
  log::debug("scaling down kube-system/coredns deployment");
  if (auto st = ScaleDeployment(k3sKube, 0, "kube-system", "coredns"); !st) return st;

  log::debug("running k3s etcd-snapshot");
  std::mt19937 draw(std::random_device{}());
  std::string snapshotName = fmt::format("rke-migration-{}", std::uniform_int_distribution<int>(0, 99)(draw));
  CommandOutput snap = runner().run(Command{
      .program = k3sPath,
      .args = {"etcd-snapshot", "save", "--name=" + snapshotName, std::string("--dir=") + kSnapshotDir},
      .combineOutput = true});
  if (!snap.status) {
    return fail(wrapText(
        fmt::format("problem creating etcd snapshot: {}: {}", snap.status.error().message(), snap.out),
        snap.status.error()));
  }
  auto entries = fs().readDir(kSnapshotDir);
  if (!entries) {
    return fail(fatalError(
        fmt::format("error reading snapshot dir: {}: {}", kSnapshotDir, entries.error().message())));
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::string chosen = selectSnapshot(names, snapshotName);
  if (chosen.empty()) return fail(fatalError(fmt::format("could not find snapshot file: {}", snapshotName)));
  MigrationMarker marker;
  marker.snapshot = joinPath(kSnapshotDir, chosen);
  log::info("snapshot file is {}", marker.snapshot);

  auto loaded = k3s.images().getImages();
  if (!loaded) return fail(loaded.error());
  for (const auto& n : *loaded) {
    // The short busybox name is a tag the K3s installer made on this host; no archive and no registry
    // holds it, so requiring it would hold an offline RKE2 in its image wait until that gives up.
    if (n != kBusyBoxTarget) marker.images.push_back(n);
  }
  // Once K3s stops, the snapshot is the only copy of the cluster: a run cut short after this point is
  // resumed from the marker rather than replaced by an empty RKE2.
  if (auto st = writeMarker(marker); !st) return st;

  if (auto st = retireK3S(*k3s.KubeInstallConfig->ServiceManager); !st) return st;
  marker.k3sDisabled = true;
  if (auto st = writeMarker(marker); !st) return st;

  return finishMigration(rke2, *tokens, marker, archive);
}

}  // namespace sw
