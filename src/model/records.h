// The settings model: plain records that carry the settings to every part of the tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw {

class KubeAPIClient;    // cluster clients (kube/)
class KubeInstaller;    // distribution installer (install/)
class SensorAPIClient;  // Sensor HTTP API client (sensorapi/)

struct FelixConfigurationFailsafeInboundHostPorts {
  std::string Protocol;
  int64_t Port = 0;
  std::string Net;
};

struct NetworkInterface {
  std::string Name;
  bool Wait = false;
};

struct Credentials {
  std::string ContainerRegistry;
  std::string RegistryUsername;
  std::string RegistryPassword;
};

struct Bootstrap {
  sw::Credentials Credentials;
};

struct RegistryConfig {
  sw::Credentials Credentials;
  std::string Signature;
  std::string ReleaseChannel;
};

struct Ingress {
  int64_t ListenPort = 0;
  int64_t ListenPortSSL = 0;
};

struct API {
  std::string Password;
  std::string Endpoint;
  std::string Kind;
  sw::Ingress Ingress;
};

struct Pairing {
  std::string APIURL;
  std::string ID;
  std::string Token;
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  std::string URL;
  bool Insecure = false;
};

struct Tailscale {
  std::string AuthKey;  // path of a file holding the key, never the key itself
};

struct DeploymentOptions {
  bool SkipIncompatible = false;
  bool DryRun = false;
};

// The cluster's settings plus the clients of the running cluster. Copies share nothing but `client`,
// which whoever is about to talk to the cluster sets on its own copy.
struct Kubernetes {
  bool Install = false;
  std::string Distro;
  std::string Runtime;
  std::string CNIPlugin;
  std::string ClusterCIDR;
  std::string ServiceCIDR;
  std::string ClusterDNS;
  std::vector<std::string> CommandArgs;
  std::string BinDir;
  std::string DataDir;
  std::string NodeName;
  std::vector<std::string> KubeletArgs;
  std::vector<std::string> KubeProxyArgs;
  bool PullImages = false;
  std::vector<FelixConfigurationFailsafeInboundHostPorts> AllowPorts;
  NetworkInterface ManagementInterface;
  NetworkInterface MonitoringInterface;
  sw::RegistryConfig RegistryConfig;
  std::shared_ptr<KubeAPIClient> client;
};

// The cluster client set on the record, or an error when nobody filled it in.
inline Result<KubeAPIClient*> clientOf(const Kubernetes& k) {
  if (!k.client) return fail("kubernetes client is not set");
  return k.client.get();
}

// One deployment of the Sensor on this host; one per process.
struct Sensor {
  sw::Bootstrap Bootstrap;
  sw::Kubernetes Kubernetes;
  std::shared_ptr<KubeInstaller> Installer;
  sw::API API;
  NetworkInterface ManagementInterface;
  NetworkInterface MonitoringInterface;
  sw::Pairing Pairing;
  sw::Tailscale Tailscale;
  std::string CABundle;
  std::shared_ptr<sw::SensorAPIClient> SensorAPIClient;
  std::map<std::string, std::string> SoftSensorConfig;
  sw::DeploymentOptions DeploymentOptions;
  bool UseNapatech = false;
};

}  // namespace sw
