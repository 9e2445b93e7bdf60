// Pod lookup by label selector and a container's log read through the API, for the service logs.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/rest_client.h"

namespace sw {

// One `label=value` requirement.
struct LabelSelector {
  std::string label;
  std::string value;
  std::string text() const { return label + "=" + value; }
};

// Pod access with the self-locating clients.
struct K8s {
  std::shared_ptr<RestClient> client;         // typed
  std::shared_ptr<RestClient> dynamicClient;  // kept for symmetry; no operation here needs it

  // Of the pods that match, the newest that runs and is not being deleted (else the first listed);
  // none: an error naming namespace and selector.
  Result<nlohmann::json> GetPod(const LabelSelector& selector, const std::string& nameSpace);
  // The log of one container of that pod (empty `container`: the server picks the pod's only one),
  // followed to its end when `follow`; split at every line feed.
  Result<std::vector<std::string>> GetPodLogs(const LabelSelector& selector, const std::string& nameSpace,
                                              const std::string& container, bool follow);
};

// The index in a pod list of the newest pod that runs and is not being deleted; the first when none does.
size_t choosePod(const nlohmann::json& pods);

// The pieces of `text` between line feeds; a final line feed gives a final empty piece.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace sw
