// The RKE2 installer: brings up single-node RKE2 from the tool's own payloads, migrating a running K3s.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "install/images.h"
#include "install/installer_configs.h"
#include "install/kube_install_config.h"
#include "install/kube_installer.h"
#include "model/records.h"

namespace sw {

inline constexpr const char* kRKE2ConfigDir = "/etc/rancher/rke2";
inline constexpr const char* kRKE2ConfigPath = "/etc/rancher/rke2/config.yaml";
inline constexpr const char* kRKE2Kubeconfig = "/etc/rancher/rke2/rke2.yaml";
inline constexpr const char* kRKE2CoreArchive = "/opt/sablewire/rke2-images-core.tar.zst";
inline constexpr const char* kRKE2CanalArchive = "/opt/sablewire/rke2-images-canal.tar.zst";
// The wrappers live at fixed paths, whatever the bin directory setting says.
inline constexpr const char* kWrapperDir = "/usr/local/bin";

class RKE2Installer : public KubeInstaller {
 public:
  std::shared_ptr<sw::KubeInstallConfig> KubeInstallConfig;
  RKE2InstallerConfig Config;

  Status BootstrapSystem(const std::string& archive) override;
  Status InstallAndOrStart(const std::string& archive) override;
  Status Purge() override;
  Status Stop() override;

  Status bootstrap(const std::string& archive);
  Status writeConfig();
  Status writeNginxHelmChartConfig();
  Status copyRKE2();
  Status copyRKE2RuntimeImage();
  Status setupSymlinks(const std::string& archive);
  Status writeStopScript();
  Status writeWrapperScripts();
  Status start();
  Status removePasswordFile();
  Status isReady() const;
  Status readinessAttempt() const;

  ImageProvisioner images() const;
  std::string binDir() const;
  std::string dataDir() const;
  const sw::KubeInstallConfig* installConfig() const override { return KubeInstallConfig.get(); }
};

// The ingress controller override RKE2 applies to its own ingress-nginx chart.
std::string nginxHelmChartConfig();
// The wrapper script for `command` (kubectl, ctr, crictl) over RKE2's own tools in the data directory.
Result<std::string> wrapperScript(const std::string& command, const std::string& dataDir);

std::shared_ptr<RKE2Installer> newRKE2Installer(const std::string& registry, const std::string& user,
                                                const std::string& password, const Kubernetes& kube);

}  // namespace sw
