#include "install/rke2_installer.h"

#include "base/filesystem.h"

namespace sw {

Status RKE2Installer::BootstrapSystem(const std::string& archive) {
  return fail(fatalError("not implemented yet"));
}
Status RKE2Installer::InstallAndOrStart(const std::string& archive) {
  return fail("cannot run InstallAndOrStart: no installer is set");
}
Status RKE2Installer::Purge() { return fail(fatalError("not implemented yet")); }
Status RKE2Installer::Stop() { return fail(fatalError("not implemented yet")); }

std::shared_ptr<RKE2Installer> newRKE2Installer(const std::string& registry, const std::string& user,
                                                const std::string& password, const Kubernetes& kube) {
  auto config = std::make_shared<sw::KubeInstallConfig>();
  config->ServiceManager = NewServiceManager("rke2-server", joinPath(kube.BinDir, "rke2"), kube.DataDir);
  config->Bootstrap.Credentials = Credentials{registry, user, password};
  config->Kubernetes = kube;

  auto installer = std::make_shared<RKE2Installer>();
  installer->KubeInstallConfig = std::move(config);
  RKE2InstallerConfig& c = installer->Config;
  c.KubeletArg = kube.KubeletArgs;
  c.ClusterCIDR = kube.ClusterCIDR;
  c.ServiceCIDR = kube.ServiceCIDR;
  c.SecretsEncryption = true;
  c.EnableServiceLb = true;
  // The administrator kubeconfig that RKE2 writes is readable by its owner only.
  c.WriteKubeConfigMode = "0600";
  c.DataDir = kube.DataDir;
  c.ClusterInit = false;
  c.ClusterDNS = kube.ClusterDNS;
  c.KubeProxyArg = kube.KubeProxyArgs;
  c.NodeName = kube.NodeName;
  return installer;
}

}  // namespace sw
