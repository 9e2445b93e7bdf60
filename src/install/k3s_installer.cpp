#include "install/k3s_installer.h"

#include "base/filesystem.h"

namespace sw {

Status K3SInstaller::BootstrapSystem(const std::string& archive) {
  return fail(fatalError("not implemented yet"));
}
Status K3SInstaller::InstallAndOrStart(const std::string& archive) {
  return fail("cannot run InstallAndOrStart: no installer is set");
}
Status K3SInstaller::Purge() { return fail(fatalError("not implemented yet")); }
Status K3SInstaller::Stop() { return fail(fatalError("not implemented yet")); }

std::shared_ptr<K3SInstaller> newK3SInstaller(const std::string& deploymentType, const std::string& registry,
                                              const std::string& user, const std::string& password,
                                              const Kubernetes& kube) {
  auto config = std::make_shared<sw::KubeInstallConfig>();
  config->ServiceManager = NewServiceManager("k3s", joinPath(kube.BinDir, "k3s"), kube.DataDir);
  config->Bootstrap.Credentials = Credentials{registry, user, password};
  config->Kubernetes = kube;

  auto installer = std::make_shared<K3SInstaller>();
  installer->KubeInstallConfig = std::move(config);
  K3SInstallerConfig& c = installer->Config;
  c.KubeletArg = kube.KubeletArgs;
  c.ClusterCIDR = kube.ClusterCIDR;
  c.ServiceCIDR = kube.ServiceCIDR;
  c.Disable = {"traefik"};
  c.SecretsEncryption = true;
  c.SELinux = false;
  c.DataDir = kube.DataDir;
  c.ClusterInit = false;
  c.ClusterDNS = kube.ClusterDNS;
  c.KubeProxyArg = kube.KubeProxyArgs;
  c.NodeName = kube.NodeName;
  installer->DeploymentType = deploymentType;
  return installer;
}

}  // namespace sw
