// The RKE2 installer: brings up single-node RKE2 from the tool's own payloads.
#pragma once

#include <memory>
#include <string>

#include "install/installer_configs.h"
#include "install/kube_install_config.h"
#include "install/kube_installer.h"
#include "model/records.h"

namespace sw {

class RKE2Installer : public KubeInstaller {
 public:
  std::shared_ptr<sw::KubeInstallConfig> KubeInstallConfig;
  RKE2InstallerConfig Config;

  Status BootstrapSystem(const std::string& archive) override;
  Status InstallAndOrStart(const std::string& archive) override;
  Status Purge() override;
  Status Stop() override;
  const sw::KubeInstallConfig* installConfig() const override { return KubeInstallConfig.get(); }
};

// The RKE2 installer for the settings: service "rke2-server" running BinDir/rke2, service load
// balancer on, kubeconfig written 0600; `kube` is the installer's own copy of the cluster settings.
std::shared_ptr<RKE2Installer> newRKE2Installer(const std::string& registry, const std::string& user,
                                                const std::string& password, const Kubernetes& kube);

}  // namespace sw
