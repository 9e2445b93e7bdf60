// Self-locating cluster clients: find the installed distribution's kubeconfig (RKE2 wins over K3s).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "kube/kube_api_client.h"
#include "kube/kubeconfig.h"

namespace sw {

inline constexpr const char* kK3sKubeconfig = "/etc/rancher/k3s/k3s.yaml";
inline constexpr const char* kRke2Kubeconfig = "/etc/rancher/rke2/rke2.yaml";

// KUBECONFIG when set and not empty; else the RKE2 file if it exists on the host, else the K3s file
// if it exists, else the in-cluster configuration. Failure: "failed to initialize kubernetes config: %w".
Result<KubeConfig> getConfig();
// The path getConfig settles on ("" for the in-cluster configuration).
std::string locateKubeconfig();

// Clients with the loader's default rate limit; they print the server's warnings.
Result<std::shared_ptr<RestClient>> GetClient();
Result<std::shared_ptr<RestClient>> GetDynamicClient();

}  // namespace sw
