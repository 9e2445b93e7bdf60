// Reads, namespace creation, scaling and restarts of cluster objects (objects are JSON documents).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// Gets and lists return the server's answer (a list object with `items`) or its error unchanged.
Result<nlohmann::json> GetJobs(Kubernetes& k, const std::string& nameSpace);
Result<nlohmann::json> GetDeployment(Kubernetes& k, const std::string& nameSpace, const std::string& name);
Result<nlohmann::json> GetDeployments(Kubernetes& k, const std::string& nameSpace);
Result<nlohmann::json> GetStatefulSets(Kubernetes& k, const std::string& nameSpace);
Result<nlohmann::json> GetDaemonSets(Kubernetes& k, const std::string& nameSpace);
Result<nlohmann::json> GetNodes(Kubernetes& k);
Result<nlohmann::json> GetPods(Kubernetes& k, const std::string& nameSpace);
Result<nlohmann::json> GetService(Kubernetes& k, const std::string& nameSpace, const std::string& name);

// Creates the namespace; one that already exists is success ("namespace %s already exists" at debug).
Status CreateNamespace(Kubernetes& k, const std::string& name);

// Sets the pod template's kubectl.kubernetes.io/restartedAt to now (RFC 3339, local zone) so the
// cluster replaces the pods; with `wait`, then waits up to 600 seconds for the deployment.
Status RolloutRestartDeployment(Kubernetes& k, const std::string& nameSpace, const std::string& name, bool wait);

// Read, set spec.replicas, update; a concurrent change is not retried.
Status ScaleDeployment(Kubernetes& k, int32_t replicas, const std::string& nameSpace, const std::string& name);
Status ScaleStatefulSet(Kubernetes& k, int32_t replicas, const std::string& nameSpace, const std::string& name);

// The current local time in RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now();

}  // namespace sw
