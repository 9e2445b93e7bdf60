#include "kube/client_factory.h"

#include <sys/stat.h>

#include <cstdlib>

namespace sw {
namespace {

// Made on the host itself: which distribution is installed is a fact of the host.
bool hostFileExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

std::string locateKubeconfig() {
  const char* env = std::getenv("KUBECONFIG");
  if (env != nullptr && *env != '\0') return env;
  std::string path;
  if (hostFileExists(kK3sKubeconfig)) path = kK3sKubeconfig;
  if (hostFileExists(kRke2Kubeconfig)) path = kRke2Kubeconfig;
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
