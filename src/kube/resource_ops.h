// Reads, namespace creation, scaling and restarts of cluster objects (objects are JSON documents).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace sw {

class KubeAPIClient;

// Gets and lists return the server's answer (a list object with `items`) or its error unchanged.
Result<nlohmann::json> GetJobs(KubeAPIClient& client, const std::string& nameSpace);
Result<nlohmann::json> GetDeployment(KubeAPIClient& client, const std::string& nameSpace,
                                     const std::string& name);
Result<nlohmann::json> GetDeployments(KubeAPIClient& client, const std::string& nameSpace);
Result<nlohmann::json> GetStatefulSets(KubeAPIClient& client, const std::string& nameSpace);
Result<nlohmann::json> GetDaemonSets(KubeAPIClient& client, const std::string& nameSpace);
Result<nlohmann::json> GetNodes(KubeAPIClient& client);
Result<nlohmann::json> GetPods(KubeAPIClient& client, const std::string& nameSpace);
Result<nlohmann::json> GetService(KubeAPIClient& client, const std::string& nameSpace,
                                  const std::string& name);

// Creates the namespace; one that already exists is success ("namespace %s already exists" at debug).
Status CreateNamespace(KubeAPIClient& client, const std::string& name);

// Sets the pod template's kubectl.kubernetes.io/restartedAt to now (RFC 3339, local zone) so the
// cluster replaces the pods; with `wait`, then waits up to 600 seconds for the deployment.
Status RolloutRestartDeployment(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                                bool wait);

// Read, set spec.replicas, update. A 409 Conflict (the controller wrote the object between the read and
// the update) is retried with a fresh read, up to kScaleAttempts writes in all; other failures and the
// last conflict are returned unchanged.
constexpr int kScaleAttempts = 5;
Status ScaleDeployment(KubeAPIClient& client, int32_t replicas, const std::string& nameSpace,
                       const std::string& name);
Status ScaleStatefulSet(KubeAPIClient& client, int32_t replicas, const std::string& nameSpace,
                        const std::string& name);

// The current local time in RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now();

}  // namespace sw
