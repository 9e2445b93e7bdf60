#include "kube/deletes.h"

#include "base/log.h"
#include "kube/kube_api_client.h"

namespace sw {
namespace {

enum class Absent { Silent, Warn, Debug };

struct DeleteRule {
  const ResourceRef& resource;
  bool immediate;       // grace period 0
  Absent absent;
  const char* kindText;  // as named in the warning
};

enum class Role { Typed, Aggregator };

Status deleteObject(Kubernetes& k, const DeleteRule& rule, const std::string& nameSpace, const std::string& name,
                    Role role = Role::Typed) {
  auto client = clientOf(k);
  if (!client) return fail(client.error());
  RestClient& c = role == Role::Aggregator ? (*client)->clientsetAggregator() : (*client)->clientset();
  DeleteOptions options{"Foreground", std::nullopt};
  if (rule.immediate) options.gracePeriodSeconds = 0;
  Status st = c.remove(rule.resource, nameSpace, name, options);
  if (st) return {};
  if (!st.error().isNotFound()) return st;
  switch (rule.absent) {
    case Absent::Warn:
      log::warn("attempted to delete {} that does not exist: {}: {}", rule.kindText, name, st.error().message());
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

Status DeleteNamespace(Kubernetes& k, const std::string& name) {
  return deleteObject(k, {resources::namespaces, true, Absent::Warn, "namespace"}, "", name);
}
Status DeleteJob(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::jobs, true, Absent::Warn, "Job"}, ns, name);
}
Status DeleteConfigMap(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::configMaps, false, Absent::Silent, "ConfigMap"}, ns, name);
}
Status DeleteSecret(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::secrets, false, Absent::Silent, "Secret"}, ns, name);
}
Status DeleteDeployment(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::deployments, true, Absent::Warn, "Deployment"}, ns, name);
}
Status DeleteIngress(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::ingresses, false, Absent::Debug, "Ingress"}, ns, name);
}
Status DeleteDaemonSet(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::daemonSets, true, Absent::Silent, "DaemonSet"}, ns, name);
}
Status DeletePod(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::pods, true, Absent::Warn, "Pod"}, ns, name);
}
Status DeleteService(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::services, true, Absent::Warn, "Service"}, ns, name);
}
Status DeleteServiceAccount(Kubernetes& k, const std::string& ns, const std::string& name) {
  return deleteObject(k, {resources::serviceAccounts, true, Absent::Warn, "ServiceAccount"}, ns, name);
}
Status DeleteClusterRole(Kubernetes& k, const std::string& name) {
  return deleteObject(k, {resources::clusterRoles, true, Absent::Warn, "ClusterRole"}, "", name);
}
Status DeleteClusterRoleBinding(Kubernetes& k, const std::string& name) {
  return deleteObject(k, {resources::clusterRoleBindings, true, Absent::Warn, "ClusterRoleBinding"}, "", name);
}
Status DeleteValidatingWebhookConfiguration(Kubernetes& k, const std::string& name) {
  return deleteObject(
      k, {resources::validatingWebhookConfigurations, true, Absent::Warn, "ValidatingWebhookConfigurations"}, "",
      name);
}
Status DeleteIngressClass(Kubernetes& k, const std::string& name) {
  return deleteObject(k, {resources::ingressClasses, true, Absent::Warn, "IngressClass"}, "", name);
}
Status DeleteAPIServices(Kubernetes& k, const std::string& name) {
  return deleteObject(k, {resources::apiServices, true, Absent::Warn, "APIService"}, "", name, Role::Aggregator);
}

Status deleteResources(const std::vector<ResourceGroup>& groups, Kubernetes& k) {
  for (const auto& g : groups) {
    for (const auto& name : g.Names) {
      log::debug("deleting {} {}/{}", g.Kind, g.Namespace, name);
      Status st;
      if (g.Kind == "job") st = DeleteJob(k, g.Namespace, name);
      else if (g.Kind == "secret") st = DeleteSecret(k, g.Namespace, name);
      else if (g.Kind == "configMap") st = DeleteConfigMap(k, g.Namespace, name);
      else if (g.Kind == "deployment") st = DeleteDeployment(k, g.Namespace, name);
      else if (g.Kind == "clusterRole") st = DeleteClusterRole(k, name);
      else if (g.Kind == "serviceAccount") st = DeleteServiceAccount(k, g.Namespace, name);
      else if (g.Kind == "clusterRoleBinding") st = DeleteClusterRoleBinding(k, name);
      else continue;
      if (!st) {
        return fail(fatalError(
            fmt::format("error deleting {} {}/{}: {}", g.Kind, g.Namespace, name, st.error().message())));
      }
    }
  }
  return {};
}

}  // namespace sw
