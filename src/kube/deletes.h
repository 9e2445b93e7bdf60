// Deleting objects: foreground propagation, immediate where the kind allows it, absent objects are success.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/resource_group.h"
#include "model/records.h"

namespace sw {

// Namespaced kinds take the namespace and the name; cluster-wide kinds the name alone. A "not found"
// answer is success (with the kind's warning, if it has one); any other failure is the server's error.
Status DeleteNamespace(Kubernetes& k, const std::string& name);
Status DeleteJob(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteConfigMap(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteSecret(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteDeployment(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteIngress(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteDaemonSet(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeletePod(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteService(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteServiceAccount(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Status DeleteClusterRole(Kubernetes& k, const std::string& name);
Status DeleteClusterRoleBinding(Kubernetes& k, const std::string& name);
Status DeleteValidatingWebhookConfiguration(Kubernetes& k, const std::string& name);
Status DeleteIngressClass(Kubernetes& k, const std::string& name);
Status DeleteAPIServices(Kubernetes& k, const std::string& name);

// Deletes every name of every group in order (kinds: job, secret, configMap, deployment, clusterRole,
// serviceAccount, clusterRoleBinding; others are logged and passed over). The first failure is
// returned as a fatal error "error deleting KIND NS/NAME: TEXT".
Status deleteResources(const std::vector<ResourceGroup>& groups, Kubernetes& k);

}  // namespace sw
