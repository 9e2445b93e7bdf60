/*
 * Loads the kubeconfig, overrides its rate limit and warning settings, opens one transport from it
 * and gives that to a new client; a failure at either step returns before a client exists.
 */
#include "kube/kube_api_client.h"

namespace sw {

Result<std::shared_ptr<KubeAPIClient>> NewKubeAPIClient(const std::string& path) {
  auto config = loadKubeConfig(kubeconfigPath(path));
  if (!config) return fail(fatalError("failed to create kubernetes config" + config.error().message()));
  KubeConfig c = std::move(*config);
  c.qps = 100;
  c.burst = 200;
  c.discardWarnings = true;
  auto transport = RestTransport::create(c);
  if (!transport)
    return fail(fatalError("failed to create kubernetes clientset" + transport.error().message()));
  return std::make_shared<KubeAPIClient>(std::move(*transport));
}

}  // namespace sw
