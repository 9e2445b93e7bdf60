#include "kube/resource_ops.h"

#include <ctime>

#include "base/log.h"
#include "kube/api_error.h"
#include "kube/kube_api_client.h"
#include "kube/waits.h"

namespace sw {
namespace {

using nlohmann::json;

Result<json> getOne(Kubernetes& k, const ResourceRef& r, const std::string& ns, const std::string& name) {
  auto client = clientOf(k);
  if (!client) return fail(client.error());
  return (*client)->clientset().get(r, ns, name);
}

Result<json> listAll(Kubernetes& k, const ResourceRef& r, const std::string& ns) {
  auto client = clientOf(k);
  if (!client) return fail(client.error());
  return (*client)->clientset().list(r, ns);
}

Status scale(Kubernetes& k, const ResourceRef& r, int32_t replicas, const std::string& ns, const std::string& name) {
  auto client = clientOf(k);
  if (!client) return fail(client.error());
  auto obj = (*client)->clientset().get(r, ns, name);
  if (!obj) return fail(obj.error());
  try {
    (*obj)["spec"]["replicas"] = replicas;
  } catch (const json::exception& e) {
    return fail(errorf("unexpected form of {} {}: {}", r.resource, name, e.what()));
  }
  auto updated = (*client)->clientset().update(r, ns, name, *obj);
  if (!updated) return fail(updated.error());
  return {};
}

}  // namespace

Result<json> GetJobs(Kubernetes& k, const std::string& ns) { return listAll(k, resources::jobs, ns); }
Result<json> GetDeployment(Kubernetes& k, const std::string& ns, const std::string& name) {
  return getOne(k, resources::deployments, ns, name);
}
Result<json> GetDeployments(Kubernetes& k, const std::string& ns) { return listAll(k, resources::deployments, ns); }
Result<json> GetStatefulSets(Kubernetes& k, const std::string& ns) { return listAll(k, resources::statefulSets, ns); }
Result<json> GetDaemonSets(Kubernetes& k, const std::string& ns) { return listAll(k, resources::daemonSets, ns); }
Result<json> GetNodes(Kubernetes& k) { return listAll(k, resources::nodes, ""); }
Result<json> GetPods(Kubernetes& k, const std::string& ns) { return listAll(k, resources::pods, ns); }
Result<json> GetService(Kubernetes& k, const std::string& ns, const std::string& name) {
  return getOne(k, resources::services, ns, name);
}

Status CreateNamespace(Kubernetes& k, const std::string& name) {
  auto client = clientOf(k);
  if (!client) return fail(client.error());
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  auto created = (*client)->clientset().create(resources::namespaces, "", ns);
  if (!created) {
    if (isAlreadyExists(created.error())) {
      log::debug("namespace {} already exists", name);
      return {};
    }
    return fail(created.error());
  }
  log::debug("created namespace {}", name);
  return {};
}

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02d}:{:02d}", stamp, sign, offset / 3600, (offset % 3600) / 60);
}

Status RolloutRestartDeployment(Kubernetes& k, const std::string& ns, const std::string& name, bool wait) {
  auto client = clientOf(k);
  if (!client) return fail(client.error());
  auto d = (*client)->clientset().get(resources::deployments, ns, name);
  if (!d) return fail(d.error());
  try {
    json& annotations = (*d)["spec"]["template"]["metadata"]["annotations"];
    if (!annotations.is_object()) annotations = json::object();
    annotations["kubectl.kubernetes.io/restartedAt"] = rfc3339Now();
  } catch (const json::exception& e) {
    return fail(errorf("unexpected form of deployment {}: {}", name, e.what()));
  }
  auto updated = (*client)->clientset().update(resources::deployments, ns, name, *d);
  if (!updated) return fail(updated.error());
  if (wait) return WaitForDeployment(k, ns, name, 600);
  return {};
}

Status ScaleDeployment(Kubernetes& k, int32_t replicas, const std::string& ns, const std::string& name) {
  return scale(k, resources::deployments, replicas, ns, name);
}

Status ScaleStatefulSet(Kubernetes& k, int32_t replicas, const std::string& ns, const std::string& name) {
  return scale(k, resources::statefulSets, replicas, ns, name);
}

}  // namespace sw
