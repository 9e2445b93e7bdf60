// Deleting objects: foreground propagation, immediate where the kind allows it, absent objects are success.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/resource_group.h"

namespace sw {

class KubeAPIClient;

// Namespaced kinds take the namespace and the name; cluster-wide kinds the name alone. A "not found"
// answer is success (with the kind's warning, if it has one); any other failure is the server's error.
Status DeleteNamespace(KubeAPIClient& client, const std::string& name);
Status DeleteJob(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteConfigMap(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteSecret(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteDeployment(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteIngress(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteDaemonSet(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeletePod(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteService(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteServiceAccount(KubeAPIClient& client, const std::string& nameSpace, const std::string& name);
Status DeleteClusterRole(KubeAPIClient& client, const std::string& name);
Status DeleteClusterRoleBinding(KubeAPIClient& client, const std::string& name);
Status DeleteValidatingWebhookConfiguration(KubeAPIClient& client, const std::string& name);
Status DeleteIngressClass(KubeAPIClient& client, const std::string& name);
Status DeleteAPIServices(KubeAPIClient& client, const std::string& name);

// Deletes every name of every group in order (kinds: job, secret, configMap, deployment, clusterRole,
// serviceAccount, clusterRoleBinding; others are logged and passed over). The first failure is
// returned as a fatal error "error deleting KIND NS/NAME: TEXT".
Status deleteResources(const std::vector<ResourceGroup>& groups, KubeAPIClient& client);

}  // namespace sw
