/*
 * Deletes Kubernetes objects by kind, with one shared routine doing the work and a small rule per
 * kind steering it. The public functions only pair a resource with its rule: whether deletion is
 * immediate, and what to log when the object is already gone. An absent object counts as success,
 * so a partly finished removal can be repeated. deleteResources sits on top and maps the kind
 * names of a group list to these functions.
 */
#include "kube/deletes.h"

#include "base/log.h"
#include "kube/kube_api_client.h"

namespace sw {
namespace {

// Chooses only the logging for an object that is not there; the result is success in each case.
enum class Absent { Silent, Warn, Debug };

// Holds the resource by reference, so the resource has to outlive the rule. The functions below
// build the rule as a temporary that lasts just for the call.
struct DeleteRule {
  const ResourceRef& resource;
  bool immediate;  // grace period 0
  Absent absent;
  const char* kindText;  // as named in the warning
};

// Picks which of the client's two REST clients sends the request.
enum class Role { Typed, Aggregator };

// Sends the delete and sorts the answer: success and "not found" both return success, and any
// other error goes back unchanged. The namespace is empty for cluster-wide kinds.
Status deleteObject(KubeAPIClient& client, const DeleteRule& rule, const std::string& nameSpace,
                    const std::string& name, Role role = Role::Typed) {
  RestClient& c = role == Role::Aggregator ? client.clientsetAggregator() : client.clientset();
  // Foreground propagation keeps the object visible until the dependents that block its deletion
  // are gone, so success here does not mean that it has vanished yet. Without a grace period in
  // the options the server applies the default of the kind.
  DeleteOptions options{"Foreground", std::nullopt};
  if (rule.immediate) options.gracePeriodSeconds = 0;
  Status st = c.remove(rule.resource, nameSpace, name, options);
  if (st) return {};
  if (!st.error().isNotFound()) return st;
  switch (rule.absent) {
    case Absent::Warn:
      log::warn("attempted to delete {} that does not exist: {}: {}", rule.kindText, name,
                st.error().message());
      break;
    case Absent::Debug:
      log::debug("could not find {}: {}", rule.kindText, name);
      break;
    case Absent::Silent:
      break;
  }
  return {};
}

}  // namespace

Status DeleteNamespace(KubeAPIClient& client, const std::string& name) {
  return deleteObject(client, {resources::namespaces, true, Absent::Warn, "namespace"}, "", name);
}
Status DeleteJob(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::jobs, true, Absent::Warn, "Job"}, ns, name);
}
// ConfigMaps and Secrets may well be missing, so their absence is not logged, and they keep the
// default grace period.
Status DeleteConfigMap(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::configMaps, false, Absent::Silent, "ConfigMap"}, ns, name);
}
Status DeleteSecret(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::secrets, false, Absent::Silent, "Secret"}, ns, name);
}
Status DeleteDeployment(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::deployments, true, Absent::Warn, "Deployment"}, ns, name);
}
// Absence is noted at debug level only, unlike the warning that most kinds here give.
Status DeleteIngress(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::ingresses, false, Absent::Debug, "Ingress"}, ns, name);
}
// Immediate like the other workloads, but silent when there is nothing to delete.
Status DeleteDaemonSet(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::daemonSets, true, Absent::Silent, "DaemonSet"}, ns, name);
}
Status DeletePod(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::pods, true, Absent::Warn, "Pod"}, ns, name);
}
Status DeleteService(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::services, true, Absent::Warn, "Service"}, ns, name);
}
Status DeleteServiceAccount(KubeAPIClient& client, const std::string& ns, const std::string& name) {
  return deleteObject(client, {resources::serviceAccounts, true, Absent::Warn, "ServiceAccount"}, ns, name);
}
Status DeleteClusterRole(KubeAPIClient& client, const std::string& name) {
  return deleteObject(client, {resources::clusterRoles, true, Absent::Warn, "ClusterRole"}, "", name);
}
Status DeleteClusterRoleBinding(KubeAPIClient& client, const std::string& name) {
  return deleteObject(client, {resources::clusterRoleBindings, true, Absent::Warn, "ClusterRoleBinding"}, "",
                      name);
}
Status DeleteValidatingWebhookConfiguration(KubeAPIClient& client, const std::string& name) {
  return deleteObject(
      client,
      {resources::validatingWebhookConfigurations, true, Absent::Warn, "ValidatingWebhookConfigurations"}, "",
      name);
}
Status DeleteIngressClass(KubeAPIClient& client, const std::string& name) {
  return deleteObject(client, {resources::ingressClasses, true, Absent::Warn, "IngressClass"}, "", name);
}
// The only kind sent through the aggregator client, since APIService objects belong to the API
// aggregation layer's own group.
Status DeleteAPIServices(KubeAPIClient& client, const std::string& name) {
  return deleteObject(client, {resources::apiServices, true, Absent::Warn, "APIService"}, "", name,
                      Role::Aggregator);
}

// Works through the groups in the order given and stops at the first failure, leaving earlier
// deletions done. Running it again is fine because objects already gone count as success.
// Cluster-wide kinds ignore the group's namespace, which then shows up only in the texts.
Status deleteResources(const std::vector<ResourceGroup>& groups, KubeAPIClient& client) {
  for (const auto& g : groups) {
    for (const auto& name : g.Names) {
      log::debug("deleting {} {}/{}", g.Kind, g.Namespace, name);
      Status st;
      // Kind names are compared exactly, including case: "configMap" matches and "ConfigMap" does
      // not. An unmatched kind skips the error check and goes on to the next name.
      if (g.Kind == "job")
        st = DeleteJob(client, g.Namespace, name);
      else if (g.Kind == "secret")
        st = DeleteSecret(client, g.Namespace, name);
      else if (g.Kind == "configMap")
        st = DeleteConfigMap(client, g.Namespace, name);
      else if (g.Kind == "deployment")
        st = DeleteDeployment(client, g.Namespace, name);
      else if (g.Kind == "clusterRole")
        st = DeleteClusterRole(client, name);
      else if (g.Kind == "serviceAccount")
        st = DeleteServiceAccount(client, g.Namespace, name);
      else if (g.Kind == "clusterRoleBinding")
        st = DeleteClusterRoleBinding(client, name);
      else
        continue;
      if (!st) {
        return fail(fatalError(
            fmt::format("error deleting {} {}/{}: {}", g.Kind, g.Namespace, name, st.error().message())));
      }
    }
  }
  return {};
}

}  // namespace sw
