// The cluster client every cluster operation takes: three roles on one shared, thread-safe transport,
// each with its own rate limit.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"

namespace sw {

class KubeAPIClient {
 public:
  explicit KubeAPIClient(std::shared_ptr<RestTransport> transport)
      : clientset_(transport),
        aggregator_(transport),
        dynamic_(transport),
        transport_(std::move(transport)) {}

  // Built-in groups (core, apps, batch, networking, RBAC, admission registration) and discovery.
  RestClient& clientset() { return clientset_; }
  // The API registration group (APIService objects).
  RestClient& clientsetAggregator() { return aggregator_; }
  // Any resource by group, version and resource name; used for manifest application.
  RestClient& dynamicClient() { return dynamic_; }

 private:
  RestClient clientset_;
  RestClient aggregator_;
  RestClient dynamic_;
  std::shared_ptr<RestTransport> transport_;
};

// Builds the clients from a distribution's kubeconfig (KUBECONFIG, when set and not empty, replaces
// `kubeconfigPath`), with 100 requests/s, bursts of 200 and the server's warnings discarded. Failures
// are fatal: "failed to create kubernetes config" or "failed to create kubernetes clientset" directly
// followed by the cause.
Result<std::shared_ptr<KubeAPIClient>> NewKubeAPIClient(const std::string& kubeconfigPath);

}  // namespace sw
