// Client configuration loaded from a kubeconfig file: where the API server is and how to prove who we are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

struct KubeConfig {
  std::string server;             // base URL, e.g. https://127.0.0.1:6443
  std::string caData;             // PEM bundle that the server's certificate must chain to; empty: system store
  std::string clientCertData;     // PEM (may carry the issuing chain)
  std::string clientKeyData;      // PEM; never put into a message
  std::string token;              // bearer token; never put into a message
  bool insecureSkipTLSVerify = false;
  // Client-side rate limit; these are the loader's defaults, raised for the cluster clients.
  double qps = 5;
  int burst = 10;
  // The loader's default prints the server's warnings; the cluster clients discard them.
  bool discardWarnings = false;
};

// The path every cluster client uses: KUBECONFIG when set and not empty, else `given`.
std::string kubeconfigPath(const std::string& given);

// Reads and parses a kubeconfig file through the process-wide file-system handle. Relative
// certificate, key and token file paths are taken from the kubeconfig's own directory. An empty
// path means the in-cluster configuration (service-account token and environment), as the
// standard loader does.
Result<KubeConfig> loadKubeConfig(const std::string& path);

// Parses kubeconfig text; `baseDir` resolves relative file references.
Result<KubeConfig> parseKubeConfig(std::string_view text, const std::string& baseDir);

}  // namespace sw
