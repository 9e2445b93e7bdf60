// Waiting for services, deployments, daemon sets and jobs to become ready, each with its own time limit.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/resource_group.h"

namespace sw {

class KubeAPIClient;

// Each wait reads the object once a second on a background poller (first read after 1 second) and
// returns when it is ready or `limitSeconds` have passed. Time-out texts: "service %s is not ready after
// %ds", "deployment %s is not ready after %d seconds", "daemonset %s is not ready after %d seconds",
// "job %s is not ready after %ds". A deployment that does not exist fails at once, and so does a job
// whose Failed condition is True. Each read is bounded
// by the time left, so a server that answers late, or never, does not hold the wait past its limit.
Status WaitForService(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                      int limitSeconds);
Status WaitForDeployment(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                         int limitSeconds);
Status WaitForDaemonSet(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                        int limitSeconds);
Status WaitForJob(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                  int limitSeconds);

// Waits until the job can no longer be read (not found). A job deleted in the foreground stays, marked,
// until the garbage collector has removed its pods; an apply in between would land on it. Time-out text
// "job %s/%s is still being deleted after %ds".
Status WaitForJobDeleted(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                         int limitSeconds);

// Runs the wait matching each group's kind for each of its names, in order; kinds other than service,
// deployment, daemonset and job are passed over. The first failure is returned as a fatal error
// "error waiting for KIND NS/NAME: TEXT".
Status waitForResources(const std::vector<ResourceGroup>& groups, KubeAPIClient& client, int limitSeconds);

// Readiness rules: the readiness text when the object read is ready, nothing otherwise.
std::optional<std::string> deploymentReadyText(const nlohmann::json& deployment, const std::string& name);
std::optional<std::string> daemonSetReadyText(const nlohmann::json& daemonSet, const std::string& name);
std::optional<std::string> jobReadyText(const nlohmann::json& job, const std::string& name);
// The failure of a Job whose Failed condition is True: "job NAME failed: REASON: MESSAGE".
std::optional<std::string> jobFailedText(const nlohmann::json& job, const std::string& name);

}  // namespace sw
