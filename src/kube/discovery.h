// The API server's discovery list: every group, version and resource it serves.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/rest_client.h"

namespace sw {

struct APIResourceInfo {
  std::string group;
  std::string version;
  std::string resource;  // plural name
  std::string kind;
  bool namespaced = true;
};

class Discovery {
 public:
  // Reads the whole list: aggregated discovery (two requests) when the server offers it, else the
  // group list and then each group version. A group version that fails alone is left out.
  Status fetchAll(RestClient& client);
  // Reads one group version again, replacing what was known of it; a group version the server does
  // not (yet) serve is dropped. A newly defined resource costs one small request, not a full refetch.
  Status refreshGroupVersion(RestClient& client, const std::string& group, const std::string& version);

  const std::vector<APIResourceInfo>& resources() const { return resources_; }
  // Changes with every fetch and refresh, so mappings built on the list know when to rebuild.
  int generation() const { return generation_; }

 private:
  Status fetchLegacy(RestClient& client);
  std::vector<APIResourceInfo> resources_;
  int generation_ = 0;
};

// Resources of an APIGroupDiscoveryList (aggregated form) or an APIResourceList (one group version).
// Subresources are left out.
std::vector<APIResourceInfo> parseAggregatedDiscovery(const nlohmann::json& list);
std::vector<APIResourceInfo> parseResourceList(const nlohmann::json& list);

}  // namespace sw
