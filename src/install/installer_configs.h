// The records that become the distributions' configuration files (/etc/rancher/{k3s,rke2}/config.yaml).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace sw {

// The file's keys in the order they are written, each with its value; empty text, empty lists and
// false are left out.
using ConfigEntries = std::vector<std::pair<std::string, nlohmann::json>>;

struct K3SInstallerConfig {
  std::vector<std::string> KubeletArg;    // kubelet-arg
  std::string ClusterCIDR;                // cluster-cidr
  std::string ServiceCIDR;                // service-cidr
  std::vector<std::string> Disable;       // disable
  std::string NodeIP;                     // node-ip
  std::string NodeExternalIP;             // node-external-ip
  bool SecretsEncryption = false;         // secrets-encryption
  bool SELinux = false;                   // selinux
  std::string DefaultLocalStoragePath;    // default-local-storage-path
  std::string DataDir;                    // data-dir
  bool ClusterInit = false;               // cluster-init
  std::string ClusterDNS;                 // cluster-dns
  std::vector<std::string> KubeProxyArg;  // kube-proxy-arg
  std::string NodeName;                   // node-name

  ConfigEntries entries() const;
  // The record with its field names, as the debug log shows it: {KubeletArg:[a b] ClusterCIDR:... }
  std::string goString() const;
};

struct RKE2InstallerConfig {
  std::vector<std::string> KubeletArg;    // kubelet-arg
  std::string ClusterCIDR;                // cluster-cidr
  std::string ServiceCIDR;                // service-cidr
  std::vector<std::string> Disable;       // disable
  std::string NodeIP;                     // node-ip
  std::string NodeExternalIP;             // node-external-ip
  bool SecretsEncryption = false;         // secrets-encryption
  bool EnableServiceLb = false;           // enable-servicelb
  std::string WriteKubeConfigMode;        // write-kubeconfig-mode
  std::string DataDir;                    // data-dir
  std::string Token;                      // token
  std::string AgentToken;                 // agent-token
  bool ClusterInit = false;               // cluster-init
  std::string ClusterDNS;                 // cluster-dns
  std::vector<std::string> KubeProxyArg;  // kube-proxy-arg
  std::string NodeName;                   // node-name

  ConfigEntries entries() const;
  // The record with its field names, as the debug log shows it: {KubeletArg:[a b] ClusterCIDR:... }
  std::string goString() const;
};

}  // namespace sw
