#include "install/installer_configs.h"

namespace sw {
namespace {

class Builder {
 public:
  Builder& add(const char* key, const std::string& v) {
    if (!v.empty()) out_.emplace_back(key, v);
    return *this;
  }
  Builder& add(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) out_.emplace_back(key, v);
    return *this;
  }
  Builder& add(const char* key, bool v) {
    if (v) out_.emplace_back(key, true);
    return *this;
  }
  ConfigEntries done() { return std::move(out_); }

 private:
  ConfigEntries out_;
};

}  // namespace

ConfigEntries K3SInstallerConfig::entries() const {
  return Builder()
      .add("kubelet-arg", KubeletArg)
      .add("cluster-cidr", ClusterCIDR)
      .add("service-cidr", ServiceCIDR)
      .add("disable", Disable)
      .add("node-ip", NodeIP)
      .add("node-external-ip", NodeExternalIP)
      .add("secrets-encryption", SecretsEncryption)
      .add("selinux", SELinux)
      .add("default-local-storage-path", DefaultLocalStoragePath)
      .add("data-dir", DataDir)
      .add("cluster-init", ClusterInit)
      .add("cluster-dns", ClusterDNS)
      .add("kube-proxy-arg", KubeProxyArg)
      .add("node-name", NodeName)
      .done();
}

ConfigEntries RKE2InstallerConfig::entries() const {
  return Builder()
      .add("kubelet-arg", KubeletArg)
      .add("cluster-cidr", ClusterCIDR)
      .add("service-cidr", ServiceCIDR)
      .add("disable", Disable)
      .add("node-ip", NodeIP)
      .add("node-external-ip", NodeExternalIP)
      .add("secrets-encryption", SecretsEncryption)
      .add("enable-servicelb", EnableServiceLb)
      .add("write-kubeconfig-mode", WriteKubeConfigMode)
      .add("data-dir", DataDir)
      .add("token", Token)
      .add("agent-token", AgentToken)
      .add("cluster-init", ClusterInit)
      .add("cluster-dns", ClusterDNS)
      .add("kube-proxy-arg", KubeProxyArg)
      .add("node-name", NodeName)
      .done();
}

}  // namespace sw
