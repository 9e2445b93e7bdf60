/*
 * Finds a kubeconfig, loads it and builds a REST client on a transport made from it; the two
 * client functions differ only in their error texts, and each call repeats the whole path.
 */
#include "kube/client_factory.h"

#include <cstdlib>

#include "base/filesystem.h"

namespace sw {

std::string locateKubeconfig() {
  const char* env = std::getenv("KUBECONFIG");
  // An empty variable counts as unset. A set one is returned without checking that the file
  // exists.
  if (env != nullptr && *env != '\0') return env;
  std::string path;
  if (fs().exists(kK3sKubeconfig)) path = kK3sKubeconfig;
  // Checked last so that it overwrites the K3s path when both files exist.
  if (fs().exists(kRke2Kubeconfig)) path = kRke2Kubeconfig;
  return path;
}

Result<KubeConfig> getConfig() {
  auto c = loadKubeConfig(locateKubeconfig());
  if (!c) return fail(wrap("failed to initialize kubernetes config", c.error()));
  return c;
}

Result<std::shared_ptr<RestClient>> GetClient() {
  auto c = getConfig();
  if (!c) return fail(wrap("failed to get kubernetes config", c.error()));
  auto t = RestTransport::create(*c);
  if (!t) return fail(wrap("failed to initialize kubernetes clientset", t.error()));
  return std::make_shared<RestClient>(*t);
}

Result<std::shared_ptr<RestClient>> GetDynamicClient() {
  auto c = getConfig();
  if (!c) return fail(wrap("failed getting cluster config", c.error()));
  auto t = RestTransport::create(*c);
  if (!t) return fail(wrap("failed to init dynamic client", t.error()));
  return std::make_shared<RestClient>(*t);
}

}  // namespace sw
