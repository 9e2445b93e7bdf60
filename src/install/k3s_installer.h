// The K3s installer: brings up single-node K3s from the tool's own payloads.
#pragma once

#include <memory>
#include <string>

#include "install/installer_configs.h"
#include "install/kube_install_config.h"
#include "install/kube_installer.h"
#include "model/records.h"

namespace sw {

class K3SInstaller : public KubeInstaller {
 public:
  std::shared_ptr<sw::KubeInstallConfig> KubeInstallConfig;
  K3SInstallerConfig Config;
  std::string DeploymentType;  // "sensor" from the assembly; nothing reads it

  Status BootstrapSystem(const std::string& archive) override;
  Status InstallAndOrStart(const std::string& archive) override;
  Status Purge() override;
  Status Stop() override;
  const sw::KubeInstallConfig* installConfig() const override { return KubeInstallConfig.get(); }
};

// The K3s installer for the settings: service "k3s" running BinDir/k3s, traefik disabled, secrets
// encrypted; `kube` is the installer's own copy of the cluster settings.
std::shared_ptr<K3SInstaller> newK3SInstaller(const std::string& deploymentType, const std::string& registry,
                                              const std::string& user, const std::string& password,
                                              const Kubernetes& kube);

}  // namespace sw
