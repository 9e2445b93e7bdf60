// The K3s installer: brings up single-node K3s from the tool's own payloads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/command.h"
#include "install/images.h"
#include "install/installer_configs.h"
#include "install/kube_install_config.h"
#include "install/kube_installer.h"
#include "model/records.h"

namespace sw {

inline constexpr const char* kK3SConfigDir = "/etc/rancher/k3s";
inline constexpr const char* kK3SConfigPath = "/etc/rancher/k3s/config.yaml";
inline constexpr const char* kK3SKubeconfig = "/etc/rancher/k3s/k3s.yaml";
inline constexpr const char* kK3SAirgapArchive = "/opt/sablewire/k3s-airgap-images.tar.zst";
inline constexpr const char* kApplianceStopScript = "/opt/oskava/bin/stop-k3s-sensor-cluster.sh";
// The busybox image and the short second name the installer gives it in K3s's containerd.
inline constexpr const char* kBusyBoxSource = "docker.io/rancher/mirrored-library-busybox:1.34.1";
inline constexpr const char* kBusyBoxTarget = "rancher/mirrored-library-busybox:1.34.1";

// The kubelet's own root directory when no kubelet-arg moves it.
inline constexpr const char* kDefaultKubeletRoot = "/var/lib/kubelet";

// The root directory the kubelet uses with these kubelet-arg entries: the last `root-dir` value (K3s
// drops leading dashes from the names), else the kubelet's default. A value the kill-all and uninstall
// scripts could not hold safely (not an absolute plain path, or "/" or a top-level directory, which the
// uninstall script would empty) is refused, naming it.
Result<std::string> kubeletRootDir(const std::vector<std::string>& kubeletArgs);

// Readiness: 120 attempts 5 seconds apart, about ten minutes.
inline constexpr int kReadyAttempts = 120;
inline constexpr Duration kReadyPause = std::chrono::seconds(5);

class K3SInstaller : public KubeInstaller {
 public:
  std::shared_ptr<sw::KubeInstallConfig> KubeInstallConfig;
  K3SInstallerConfig Config;
  std::string DeploymentType;  // "sensor" from the assembly; nothing reads it

  Status BootstrapSystem(const std::string& archive) override;
  Status InstallAndOrStart(const std::string& archive) override;
  Status Purge() override;
  Status Stop() override;

  // The steps of BootstrapSystem, in the order it runs them.
  Status bootstrap(const std::string& archive);
  Status setupSymlinks(const std::string& archive);
  Status writeConfig();
  Status copyK3S();
  Status writeStopScript();
  Status start();
  Status isReady() const;
  Status readinessAttempt() const;
  Status tagBusyBoxImage();

  // The installation script's whole environment: its switches and PATH, nothing of the tool's own.
  std::vector<std::string> installEnvironment() const;
  ImageProvisioner images() const;

  const sw::KubeInstallConfig* installConfig() const override { return KubeInstallConfig.get(); }

 private:
  std::string binDir() const;
  std::string k3sPath() const;
};

// Whether `kubectl get nodes` output lists a node whose STATUS is exactly "Ready".
bool nodeTableShowsReady(std::string_view table);

// One look at whether a distribution is up: its kubeconfig exists, `getNodes` (its own kubectl's
// `get nodes`) lists a Ready node, and containerd answers on its socket.
Status nodeReadinessAttempt(const std::string& kubeconfig, Command getNodes);

// The K3s installer for the settings: service "k3s" running BinDir/k3s, traefik disabled, secrets
// encrypted; `kube` is the installer's own copy of the cluster settings.
std::shared_ptr<K3SInstaller> newK3SInstaller(const std::string& deploymentType, const std::string& registry,
                                              const std::string& user, const std::string& password,
                                              const Kubernetes& kube);

}  // namespace sw
