/*
 * Resolves the server's settings and shapes them into the data for the containerd template.
 * loadServerConfig picks and reads the configuration file, and parseServerConfig applies the file
 * and then the flags through one table before it derives defaults. The environment fills tokens
 * that are still empty after that. templateData then joins the result with the host facts and the
 * registries document. File paths and environment variable names come from the selected
 * distribution, so useDistribution has to run before the settings are loaded.
 */
#include "node_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/yaml.h"

namespace sw::standin {

// The values are matched to the fields of Distribution by position, so their order must follow the
// struct. The object is static, which makes the returned reference valid for the whole run.
const Distribution& k3sDistribution() {
  static const Distribution d{"k3s",
                              kVersion,
                              "/etc/rancher/k3s/config.yaml",
                              "K3S_CONFIG_FILE",
                              "K3S_TOKEN",
                              "K3S_AGENT_TOKEN",
                              "/var/lib/rancher/k3s",
                              "/etc/rancher/k3s/k3s.yaml",
                              "/etc/rancher/k3s/registries.yaml",
                              "--k3s-v1.23"};
  return d;
}

const Distribution& rke2Distribution() {
  static const Distribution d{"rke2",
                              "v1.23.16+rke2r1",
                              "/etc/rancher/rke2/config.yaml",
                              "RKE2_CONFIG_FILE",
                              "RKE2_TOKEN",
                              "RKE2_AGENT_TOKEN",
                              "/var/lib/rancher/rke2",
                              "/etc/rancher/rke2/rke2.yaml",
                              "/etc/rancher/rke2/registries.yaml",
                              "--rke2-v1.23"};
  return d;
}

namespace {
// Points at an object owned elsewhere: what is passed to useDistribution must outlive all later
// calls of distribution(). Null selects K3s.
const Distribution* current = nullptr;
}  // namespace

const Distribution& distribution() { return current != nullptr ? *current : k3sDistribution(); }
void useDistribution(const Distribution& d) { current = &d; }

namespace {

// The name serves both as the key in the file and as the long flag, and isAllowed compares it too.
// A boolean flag takes no separate value argument. The setter is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct Flag {
  const char* name;
  const char* shortName;  // "" when none
  bool boolean;
  void (*set)(ServerConfig&, const std::string&);
};

// Any other text counts as false, "yes" included. A YAML true arrives here as "true" through
// scalarText.
bool truthy(const std::string& v) { return v == "true" || v == "1" || v == "True" || v == "TRUE"; }

// One table for the file keys and the flags, so the two can never disagree.
const Flag kFlags[] = {
    {"config", "c", false, [](ServerConfig& c, const std::string& v) { c.configFile = v; }},
    {"data-dir", "d", false, [](ServerConfig& c, const std::string& v) { c.dataDir = v; }},
    {"node-name", "", false, [](ServerConfig& c, const std::string& v) { c.nodeName = v; }},
    {"node-ip", "i", false, [](ServerConfig& c, const std::string& v) { c.nodeIP = v; }},
    {"cluster-init", "", true, [](ServerConfig& c, const std::string& v) { c.clusterInit = truthy(v); }},
    {"snapshotter", "", false, [](ServerConfig& c, const std::string& v) { c.snapshotter = v; }},
    {"pause-image", "", false, [](ServerConfig& c, const std::string& v) { c.pauseImage = v; }},
    {"system-default-registry", "", false,
     [](ServerConfig& c, const std::string& v) { c.systemDefaultRegistry = v; }},
    {"flannel-backend", "", false, [](ServerConfig& c, const std::string& v) { c.flannelBackend = v; }},
    {"selinux", "", true, [](ServerConfig& c, const std::string& v) { c.selinux = truthy(v); }},
    {"write-kubeconfig", "o", false, [](ServerConfig& c, const std::string& v) { c.writeKubeconfig = v; }},
    {"write-kubeconfig-mode", "", false,
     [](ServerConfig& c, const std::string& v) { c.writeKubeconfigMode = v; }},
    {"private-registry", "", false, [](ServerConfig& c, const std::string& v) { c.privateRegistry = v; }},
    {"https-listen-port", "", false,
     [](ServerConfig& c, const std::string& v) { c.httpsPort = std::atoi(v.c_str()); }},
    {"token", "t", false, [](ServerConfig& c, const std::string& v) { c.token = v; }},
    {"agent-token", "", false, [](ServerConfig& c, const std::string& v) { c.agentToken = v; }},
    {"cluster-reset", "", true, [](ServerConfig& c, const std::string& v) { c.clusterReset = truthy(v); }},
    {"cluster-reset-restore-path", "", false,
     [](ServerConfig& c, const std::string& v) { c.clusterResetRestorePath = v; }},
    {"name", "", false, [](ServerConfig& c, const std::string& v) { c.snapshotName = v; }},
    {"dir", "", false, [](ServerConfig& c, const std::string& v) { c.snapshotDir = v; }},
    {"etcd-snapshot-dir", "", false, [](ServerConfig& c, const std::string& v) { c.snapshotDir = v; }},
};

// Returns a pointer into the static table, or null for an unknown name. The test for an empty
// short name matters: without it the argument "--", whose name is empty, would match the first
// flag that has no short form.
const Flag* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name || (f.shortName[0] != '\0' && name == f.shortName)) return &f;
  }
  return nullptr;
}

// The long name is compared, so "-d" is accepted exactly when the list holds "data-dir".
bool isAllowed(const Flag& f, const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), f.name) != allowed.end();
}

// Gives file values the text form that a command-line value has: 6443 becomes "6443", true becomes
// "true" and null becomes empty.
std::string scalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Applies the file's keys to cfg and expects cfg.configFile to be set already, because its error
// messages name that path. An empty document changes nothing, and any other document that is not a
// mapping is an error.
Status applyFile(ServerConfig& cfg, std::string_view text, const std::vector<std::string>& allowed) {
  auto doc = yaml::parseFirst(text);
  if (!doc) return fail(wrap("parsing " + cfg.configFile, doc.error()));
  if (doc->is_null()) return {};
  if (!doc->is_object()) return fail(cfg.configFile + ": not a mapping of flag names to values");
  for (const auto& [key, value] : doc->items()) {
    const Flag* f = findFlag(key);
    // Unlike on the command line, unknown or disallowed keys are passed over, since commands with
    // different flag lists read the same file. A "config" key is ignored too, so a file cannot
    // name another file in its own place.
    if (f == nullptr || !isAllowed(*f, allowed) || std::string_view(f->name) == "config") continue;
    // A list value gives the flag once per entry; for the flags read here the last one counts.
    if (value.is_array()) {
      for (const auto& e : value) f->set(cfg, scalarText(e));
    } else {
      f->set(cfg, scalarText(value));
    }
  }
  return {};
}

// One dash or two makes no difference, and the value follows "=" or is the next argument. Flags
// are applied from left to right, so a repeated flag keeps its last value. The first error stops
// the loop with the earlier flags already set in cfg.
Status applyArgs(ServerConfig& cfg, const std::vector<std::string>& args,
                 const std::vector<std::string>& allowed) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" is refused here as well, so a[1] below exists.
    if (a.size() < 2 || a[0] != '-') return fail(fmt::format("unexpected argument {}", quote(a)));
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first "=" only: "--token=a=b" gives the name "token" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = findFlag(name);
    if (f == nullptr || !isAllowed(*f, allowed)) {
      return fail(fmt::format("Incorrect Usage: flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      // A boolean flag never consumes the next argument: "--cluster-init false" sets it to true
      // and then fails on the bare word "false". Turning it off takes "--cluster-init=false".
      if (f->boolean) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it is, even when it starts with a dash, and the increment
        // keeps the loop from reading it as a flag.
        value = args[++i];
      } else {
        return fail(fmt::format("Incorrect Usage: flag needs an argument: -{}", name));
      }
    }
    f->set(cfg, value);
  }
  return {};
}

}  // namespace

Result<ServerConfig> parseServerConfig(std::string_view fileText, const std::vector<std::string>& args,
                                       const std::vector<std::string>& allowed) {
  ServerConfig cfg;
  // The file first, so that the command line wins; the config flag itself was settled by the caller.
  ServerConfig probe;
  // This trial pass reports a bad command line before the file is parsed, and supplies the path
  // that applyFile puts in its messages.
  if (auto s = applyArgs(probe, args, allowed); !s) return fail(s.error());
  cfg.configFile = probe.configFile;
  if (auto s = applyFile(cfg, fileText, allowed); !s) return fail(s.error());
  if (auto s = applyArgs(cfg, args, allowed); !s) return fail(s.error());
  // Derived defaults wait until both sources are applied, because they depend on other settings.
  // The registry replaces the first ten characters of the default image, so the 10 must be kept in
  // step with kDefaultPauseImage. A pause image that was given is left alone, whatever the
  // registry.
  if (cfg.pauseImage.empty()) {
    cfg.pauseImage = cfg.systemDefaultRegistry.empty()
                         ? kDefaultPauseImage
                         : cfg.systemDefaultRegistry + "/" + std::string(kDefaultPauseImage).substr(10);
  }
  // Follows the final data directory: "/srv/k3s" gives "/srv/k3s/server/db/snapshots".
  if (cfg.snapshotDir.empty()) cfg.snapshotDir = joinPath(cfg.dataDir, "server/db/snapshots");
  return cfg;
}

// The path of the file is settled first, with the flag over the environment variable over the
// built-in default, because the file must be read before its settings can be merged with the
// arguments.
Result<ServerConfig> loadServerConfig(const std::vector<std::string>& args,
                                      const std::vector<std::string>& allowed) {
  ServerConfig probe;
  if (const char* env = std::getenv(distribution().configEnv.c_str()); env != nullptr && *env != '\0')
    probe.configFile = env;
  if (auto s = applyArgs(probe, args, allowed); !s) return fail(s.error());
  std::string text;
  // A missing file is treated as empty text, so the server can run on flags alone; any other read
  // error stops the load.
  if (auto t = fs().readFile(probe.configFile); t) {
    text = std::move(*t);
  } else if (!t.error().isNotFound()) {
    return fail(t.error());
  }
  auto cfg = parseServerConfig(text, args, allowed);
  if (!cfg) return cfg;
  // parseServerConfig knows only the flag and the default, so the path that was really read, which
  // may come from the environment, is put back here.
  cfg->configFile = probe.configFile;
  // The environment fills what neither the file nor the flags gave.
  auto fromEnv = [](const std::string& var, std::string& into) {
    const char* v = var.empty() ? nullptr : std::getenv(var.c_str());
    // The test for an empty field gives the environment the lowest rank, which is why these calls
    // come after the file and the flags.
    if (into.empty() && v != nullptr) into = v;
  };
  fromEnv(distribution().tokenEnv, cfg->token);
  fromEnv(distribution().agentTokenEnv, cfg->agentToken);
  return cfg;
}

// Probes the machine this runs on. A probe that finds nothing is no error: the matching field
// keeps its default or gets no entry.
HostFacts detectHostFacts(const std::string& cniBinDir) {
  HostFacts f;
  f.cniBinDir = cniBinDir;
  // The systemd cgroup driver when systemd runs the host and cgroups are unified (v2).
  f.systemdCgroup = fs().exists("/run/systemd/system") && fs().exists("/sys/fs/cgroup/cgroup.controllers");
  if (auto map = fs().readFile("/proc/self/uid_map"); map) {
    // In the initial user namespace the map covers the full range of 4294967295 ids, so a map
    // without that number means a nested namespace.
    f.runningInUserNS = map->find("4294967295") == std::string::npos;
  }
  // Alternative runtimes K3s offers when their executables are installed.
  for (const char* name : {"nvidia", "nvidia-experimental"}) {
    std::string path = lookPath(std::string(name) + "-container-runtime" +
                                (std::string_view(name) == "nvidia" ? "" : ".experimental"));
    if (!path.empty()) f.extraRuntimes[name] = path;
  }
  return f;
}

// Turns bare YAML scalars in mirrors and configs into strings, so a password written as 1234
// becomes "1234". The document was taken by value and is edited in place through references.
// Anything that is not an object, such as the null of an empty file, becomes an empty object.
nlohmann::json normalizeRegistries(nlohmann::json doc) {
  if (!doc.is_object()) return nlohmann::json::object();
  auto textify = [](nlohmann::json& v) {
    if (!v.is_string() && !v.is_null() && !v.is_object() && !v.is_array()) v = v.dump();
  };
  if (auto m = doc.find("mirrors"); m != doc.end() && m->is_object()) {
    for (auto& [host, mirror] : m->items()) {
      if (!mirror.is_object()) continue;
      if (auto e = mirror.find("endpoint"); e != mirror.end() && e->is_array()) {
        for (auto& v : *e) textify(v);
      }
      if (auto r = mirror.find("rewrite"); r != mirror.end() && r->is_object()) {
        for (auto& [pattern, v] : r->items()) textify(v);
      }
    }
  }
  if (auto c = doc.find("configs"); c != doc.end() && c->is_object()) {
    for (auto& [host, config] : c->items()) {
      if (!config.is_object()) continue;
      for (const char* section : {"auth", "tls"}) {
        auto s = config.find(section);
        if (s == config.end() || !s->is_object()) continue;
        for (auto& [k, v] : s->items()) {
          // This key is a real boolean in the TLS section, so it keeps its type.
          if (k != "insecure_skip_verify") textify(v);
        }
      }
    }
  }
  return doc;
}

// Having no registries file is normal and gives an empty object; a file that cannot be read or
// parsed is an error.
Result<nlohmann::json> loadRegistries(const std::string& path) {
  auto text = fs().readFile(path);
  if (!text) {
    if (text.error().isNotFound()) return nlohmann::json::object();
    return fail(text.error());
  }
  auto doc = yaml::parseFirst(*text);
  if (!doc) return fail(wrap("parsing " + path, doc.error()));
  return normalizeRegistries(std::move(*doc));
}

// The key names are those the K3s containerd template refers to, so their spelling and nesting
// must not change. Agent paths derive from the data directory, while the socket and state paths
// are fixed constants.
nlohmann::json templateData(const ServerConfig& cfg, const HostFacts& facts,
                            const nlohmann::json& registries) {
  const std::string agent = joinPath(cfg.dataDir, "agent");
  const std::string containerdConfig = joinPath(agent, "etc/containerd/config.toml");
  // Starts as an object so that a host without extra runtimes yields {} and not null.
  nlohmann::json runtimes = nlohmann::json::object();
  for (const auto& [name, path] : facts.extraRuntimes) {
    runtimes[name] = {{"RuntimeType", "io.containerd.runc.v2"}, {"BinaryName", path}};
  }
  // The JSON library makes an object of a brace list only if each element is a pair that starts
  // with a string; one entry of another shape would turn that level into an array.
  return {
      {"NodeConfig",
       {{"Docker", false},
        {"ContainerRuntimeEndpoint", ""},
        {"NoFlannel", cfg.flannelBackend == "none"},
        {"SELinux", cfg.selinux},
        {"FlannelBackend", cfg.flannelBackend},
        {"Containerd",
         {{"Address", kContainerdSocket},
          {"Log", joinPath(agent, "containerd/containerd.log")},
          {"Root", joinPath(agent, "containerd")},
          {"State", kContainerdState},
          {"Config", containerdConfig},
          {"Opt", joinPath(agent, "containerd")},
          {"Template", containerdConfig + ".tmpl"},
          {"SELinux", cfg.selinux}}},
        {"Images", joinPath(agent, "images")},
        {"AgentConfig",
         {{"NodeName", nodeNameOf(cfg)},
          {"NodeIP", cfg.nodeIP},
          {"ClusterDomain", "cluster.local"},
          {"RootDir", joinPath(agent, "kubelet")},
          {"RuntimeSocket", kContainerdSocket},
          {"ImageServiceSocket", ""},
          {"CNIBinDir", facts.cniBinDir},
          {"CNIConfDir", joinPath(agent, "etc/cni/net.d")},
          {"PauseImage", cfg.pauseImage},
          {"Snapshotter", cfg.snapshotter},
          {"Systemd", facts.systemdCgroup},
          {"CNIPlugin", cfg.flannelBackend == "none"},
          {"SystemDefaultRegistry", cfg.systemDefaultRegistry},
          {"EnableIPv4", true}}},
        {"ServerHTTPSPort", cfg.httpsPort}}},
      {"DisableCgroup", false},
      {"SystemdCgroup", facts.systemdCgroup},
      {"IsRunningInUserNS", facts.runningInUserNS},
      {"PrivateRegistryConfig", registries},
      {"ExtraRuntimes", runtimes},
  };
}

// A configured name is returned unchanged; only the host's name is lower-cased, so "NODE-A"
// becomes "node-a", as Kubernetes object names require.
std::string nodeNameOf(const ServerConfig& cfg) {
  if (!cfg.nodeName.empty()) return cfg.nodeName;
  // The buffer is zeroed and gethostname is told one byte less, so the text is terminated even
  // when the name is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return name;
}

}  // namespace sw::standin
