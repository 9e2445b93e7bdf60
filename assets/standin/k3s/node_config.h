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

inline constexpr const char* kVersion = "v1.23.14+k3s1";
inline constexpr const char* kConfigFile = "/etc/rancher/k3s/config.yaml";
inline constexpr const char* kContainerdSocket = "/run/k3s/containerd/containerd.sock";
inline constexpr const char* kContainerdState = "/run/k3s/containerd";
inline constexpr const char* kDefaultPauseImage = "docker.io/rancher/mirrored-pause:3.6";

struct ServerConfig {
  std::string configFile = kConfigFile;
  std::string dataDir = "/var/lib/rancher/k3s";
  std::string nodeName;  // empty: the host name
  std::string nodeIP;
  bool clusterInit = false;
  std::string snapshotter = "overlayfs";
  std::string pauseImage;
  std::string systemDefaultRegistry;
  std::string flannelBackend = "vxlan";
  bool selinux = false;
  std::string writeKubeconfig = "/etc/rancher/k3s/k3s.yaml";
  std::string writeKubeconfigMode;  // octal text; empty: 0600
  std::string privateRegistry = "/etc/rancher/k3s/registries.yaml";
  int httpsPort = 6443;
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
  bool enableUnprivileged = true;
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
