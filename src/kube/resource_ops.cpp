/*
 * Reads built-in resources, creates namespaces and changes workloads through the client's
 * clientset(), with objects held as JSON. The named getters only choose a ResourceRef for getOne
 * or listAll, while both scaling calls share one read-modify-write loop. Server errors go back to
 * the caller, except a scaling conflict with attempts left and a namespace that already exists. A
 * rollout restart writes one annotation and can then hand over to WaitForDeployment. Nothing is
 * kept between calls.
 */
#include "kube/resource_ops.h"

#include <ctime>

#include "base/log.h"
#include "kube/api_error.h"
#include "kube/kube_api_client.h"
#include "kube/waits.h"

namespace sw {
namespace {

using nlohmann::json;

Result<json> getOne(KubeAPIClient& client, const ResourceRef& r, const std::string& ns,
                    const std::string& name) {
  return client.clientset().get(r, ns, name);
}

Result<json> listAll(KubeAPIClient& client, const ResourceRef& r, const std::string& ns) {
  return client.clientset().list(r, ns);
}

// Read, set spec.replicas, write back with the resourceVersion read. The workload's controller writes
// the status of the same object whenever it likes, so a write can meet a 409 Conflict: read again and
// retry, a bounded number of times.
Status scale(KubeAPIClient& client, const ResourceRef& r, int32_t replicas, const std::string& ns,
             const std::string& name) {
  // The loop has no condition of its own: it ends on success, on an error that is not a conflict,
  // or on the conflict of attempt 5 (kScaleAttempts), so there are at most four repeats.
  for (int attempt = 1;; ++attempt) {
    // The read must stay inside the loop, since sending the same object again would carry the same
    // outdated resourceVersion and conflict again.
    auto obj = client.clientset().get(r, ns, name);
    if (!obj) return fail(obj.error());
    // A missing spec passes, because operator[] creates it below. A spec that is a string or an
    // array would make operator[] throw, and nothing here catches that; a null spec is refused
    // too.
    if (!obj->is_object() || (obj->contains("spec") && !(*obj)["spec"].is_object())) {
      return fail(errorf("unexpected form of {} {}: spec is not an object", r.resource, name));
    }
    (*obj)["spec"]["replicas"] = replicas;
    auto updated = client.clientset().update(r, ns, name, *obj);
    if (updated) return {};
    if (!isConflict(updated.error()) || attempt == kScaleAttempts) return fail(updated.error());
    log::debug("scaling {} {}/{} met a concurrent change, reading it again: {}", r.resource, ns, name,
               updated.error().message());
  }
}

}  // namespace

Result<json> GetJobs(KubeAPIClient& client, const std::string& ns) {
  return listAll(client, resources::jobs, ns);
}
Result<json> GetDeployment(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return getOne(client, resources::deployments, ns, name);
}
Result<json> GetDeployments(KubeAPIClient& client, const std::string& ns) {
  return listAll(client, resources::deployments, ns);
}
Result<json> GetStatefulSets(KubeAPIClient& client, const std::string& ns) {
  return listAll(client, resources::statefulSets, ns);
}
Result<json> GetDaemonSets(KubeAPIClient& client, const std::string& ns) {
  return listAll(client, resources::daemonSets, ns);
}
// Nodes are cluster-wide, so there is no namespace to pass.
Result<json> GetNodes(KubeAPIClient& client) { return listAll(client, resources::nodes, ""); }
Result<json> GetPods(KubeAPIClient& client, const std::string& ns) {
  return listAll(client, resources::pods, ns);
}
Result<json> GetService(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return getOne(client, resources::services, ns, name);
}

// Creates first and reads the refusal, rather than looking first, so another client creating the
// namespace in between does no harm. An existing namespace is left as it is.
Status CreateNamespace(KubeAPIClient& client, const std::string& name) {
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  // The namespace argument is empty because a Namespace is itself cluster-wide; its name travels
  // in the body.
  auto created = client.clientset().create(resources::namespaces, "", ns);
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
  // Seconds east of UTC, daylight saving included. For example, -12600 gives the sign '-', then
  // 12600 / 3600 = 3 and 1800 / 60 = 30, so the stamp ends in "-03:30".
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken before this, because dividing a negative offset would put a minus into both
  // the hours and the minutes.
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02d}:{:02d}", stamp, sign, offset / 3600, (offset % 3600) / 60);
}

Status RolloutRestartDeployment(KubeAPIClient& client, const std::string& ns, const std::string& name,
                                bool wait) {
  auto d = client.clientset().get(resources::deployments, ns, name);
  if (!d) return fail(d.error());
  // Missing or null levels are created by operator[], but a level of another type, such as a
  // string, makes it throw; the catch turns that into an ordinary error before anything is
  // written.
  try {
    json& annotations = (*d)["spec"]["template"]["metadata"]["annotations"];
    // Existing annotations are kept; an absent or null value becomes an empty object that can take
    // the key.
    if (!annotations.is_object()) annotations = json::object();
    annotations["kubectl.kubernetes.io/restartedAt"] = rfc3339Now();
  } catch (const json::exception& e) {
    return fail(errorf("unexpected form of deployment {}: {}", name, e.what()));
  }
  // Written once, unlike scale(): a conflict here goes straight back to the caller.
  auto updated = client.clientset().update(resources::deployments, ns, name, *d);
  if (!updated) return fail(updated.error());
  if (wait) return WaitForDeployment(client, ns, name, 600);
  return {};
}

Status ScaleDeployment(KubeAPIClient& client, int32_t replicas, const std::string& ns,
                       const std::string& name) {
  return scale(client, resources::deployments, replicas, ns, name);
}

Status ScaleStatefulSet(KubeAPIClient& client, int32_t replicas, const std::string& ns,
                        const std::string& name) {
  return scale(client, resources::statefulSets, replicas, ns, name);
}

}  // namespace sw
