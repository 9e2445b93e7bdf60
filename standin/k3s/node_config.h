// The K3s stand-in's configuration: /etc/rancher/k3s/config.yaml and flags read the way K3s reads them,
// and the data K3s v1.23 hands to its containerd configuration template.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw::standin {

// What tells the two distributions apart: the same executable answers as K3s or, installed under the
// name `rke2`, as RKE2 (its paths, version, token variables and API add-ons).
struct Distribution {
  std::string name;     // "k3s" or "rke2"
  std::string version;  // the release it stands in for
  std::string configFile;
  std::string configEnv;  // the variable naming another configuration file
  std::string tokenEnv, agentTokenEnv;
  std::string dataDir;
  std::string kubeconfig;
  std::string registries;
  std::string apiFlag;  // the Kubernetes API stand-in's switch for this distribution's add-ons
};
const Distribution& k3sDistribution();
const Distribution& rke2Distribution();
// The distribution this process answers as; K3s unless useDistribution chose another.
const Distribution& distribution();
void useDistribution(const Distribution& d);

inline constexpr const char* kVersion = "v1.23.14+k3s1";
inline constexpr const char* kContainerdSocket = "/run/k3s/containerd/containerd.sock";
inline constexpr const char* kContainerdState = "/run/k3s/containerd";
inline constexpr const char* kDefaultPauseImage = "docker.io/rancher/mirrored-pause:3.6";

struct ServerConfig {
  std::string configFile = distribution().configFile;
  std::string dataDir = distribution().dataDir;
  std::string nodeName;  // empty: the host name
  std::string nodeIP;
  bool clusterInit = false;
  std::string snapshotter = "overlayfs";
  std::string pauseImage;
  std::string systemDefaultRegistry;
  std::string flannelBackend = "vxlan";
  bool selinux = false;
  std::string writeKubeconfig = distribution().kubeconfig;
  std::string writeKubeconfigMode;  // octal text; empty: 0600
  std::string privateRegistry = distribution().registries;
  int httpsPort = 6443;
  // The cluster's tokens (RKE2 takes them from the file, the flags or its environment).
  std::string token;
  std::string agentToken;
  // server --cluster-reset: reset the datastore (to the snapshot at the restore path) and exit.
  bool clusterReset = false;
  std::string clusterResetRestorePath;
  // etcd-snapshot only
  std::string snapshotName = "on-demand";
  std::string snapshotDir;  // empty: data directory + /server/db/snapshots
};

// Settings from the configuration file's text (a YAML mapping whose keys are the long flag names),
// then from `args` ("--key=value", "--key value", boolean "--key"), later ones winning. Keys of the
// file that the stand-in does not use are ignored, as K3s ignores flags of other sub-commands there;
// an unknown command-line flag is an error. `allowed` names the flags the sub-command takes.
Result<ServerConfig> parseServerConfig(std::string_view fileText, const std::vector<std::string>& args,
                                       const std::vector<std::string>& allowed);
// The same, reading the file named by -c/--config (or K3S_CONFIG_FILE, or the default); a missing file
// is no error.
Result<ServerConfig> loadServerConfig(const std::vector<std::string>& args,
                                      const std::vector<std::string>& allowed);

// Facts of the host that K3s puts into the template data.
struct HostFacts {
  std::string cniBinDir;
  bool systemdCgroup = false;
  bool runningInUserNS = false;
  std::map<std::string, std::string> extraRuntimes;  // name -> runtime executable
};
HostFacts detectHostFacts(const std::string& cniBinDir);

// registries.yaml as K3s decodes it into its typed records: every value under the known text keys
// becomes text (a hand-written `password: 1234` reads as "1234"); `{}` for a missing file.
Result<nlohmann::json> loadRegistries(const std::string& path);
nlohmann::json normalizeRegistries(nlohmann::json doc);

// The template data (field names of K3s's template records) for this configuration.
nlohmann::json templateData(const ServerConfig& cfg, const HostFacts& facts,
                            const nlohmann::json& registries);

// The node name: the configured one, else the host name in lower case.
std::string nodeNameOf(const ServerConfig& cfg);

}  // namespace sw::standin
