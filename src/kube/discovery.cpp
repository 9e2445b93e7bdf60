/*
 * Keeps a flat list of the resources an API server offers, read either from the aggregated
 * discovery documents or group version by group version. fetchAll tries the aggregated form and
 * falls back to fetchLegacy when the server answers in the older one; refreshGroupVersion replaces
 * a single group version. Each of them changes the list only once its requests are through, then
 * raises the generation, so a failed call leaves both as they were. The parsers skip entries they
 * cannot use instead of failing.
 */
#include "kube/discovery.h"

#include <algorithm>

#include "base/log.h"

namespace sw {
namespace {

using nlohmann::json;

// Listed by preference, with plain JSON last so that a server without aggregated discovery can
// still answer. The "kind" of the answer then shows which form came back.
constexpr const char* kAggregatedAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,application/json";

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference, so the fallback is a static array that outlives the call. Callers can loop
// over a missing or mistyped field as over an empty one.
const json& arr(const json& j, const char* key) {
  static const json empty = json::array();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

// "apps/v1" gives {"apps", "v1"}, and the core group's "v1" gives {"", "v1"}.
std::pair<std::string, std::string> splitGroupVersion(const std::string& gv) {
  size_t slash = gv.find('/');
  if (slash == std::string::npos) return {"", gv};
  return {gv.substr(0, slash), gv.substr(slash + 1)};
}

// The core group has its own root: an empty group with "v1" gives /api/v1, while "apps" with "v1"
// gives /apis/apps/v1.
std::string groupVersionPath(const std::string& group, const std::string& version) {
  return group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
}

}  // namespace

std::vector<APIResourceInfo> parseAggregatedDiscovery(const json& list) {
  std::vector<APIResourceInfo> out;
  for (const auto& item : arr(list, "items")) {
    std::string group = item.is_object() && item.contains("metadata") ? str(item["metadata"], "name") : "";
    for (const auto& v : arr(item, "versions")) {
      std::string version = str(v, "version");
      for (const auto& r : arr(v, "resources")) {
        std::string kind = r.is_object() && r.contains("responseKind") ? str(r["responseKind"], "kind") : "";
        std::string name = str(r, "resource");
        if (kind.empty() || name.empty()) continue;
        // Any scope other than "Cluster", a missing one included, counts as namespaced.
        out.push_back({group, version, name, kind, str(r, "scope") != "Cluster"});
      }
    }
  }
  return out;
}

// Group and version come from the head of the list and apply to each entry.
std::vector<APIResourceInfo> parseResourceList(const json& list) {
  std::vector<APIResourceInfo> out;
  auto [group, version] = splitGroupVersion(str(list, "groupVersion"));
  for (const auto& r : arr(list, "resources")) {
    std::string name = str(r, "name");
    // A slash marks a subresource, such as "pods/status".
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // A missing or non-boolean flag counts as cluster-wide here, the opposite of the default in
    // the aggregated form.
    bool namespaced = r.is_object() && r.contains("namespaced") && r["namespaced"].is_boolean() &&
                      r["namespaced"].get<bool>();
    out.push_back({group, version, name, str(r, "kind"), namespaced});
  }
  return out;
}

// Both answers have to be in the aggregated form. If either is not, fetchLegacy starts over with
// both roots, and nothing parsed from the first answer is kept.
Status Discovery::fetchAll(RestClient& client) {
  auto core = client.getPath("/api", kAggregatedAccept);
  if (!core) return fail(core.error());
  if (str(*core, "kind") != "APIGroupDiscoveryList") return fetchLegacy(client);
  auto groups = client.getPath("/apis", kAggregatedAccept);
  if (!groups) return fail(groups.error());
  if (str(*groups, "kind") != "APIGroupDiscoveryList") return fetchLegacy(client);
  resources_ = parseAggregatedDiscovery(*core);
  auto rest = parseAggregatedDiscovery(*groups);
  resources_.insert(resources_.end(), rest.begin(), rest.end());
  ++generation_;
  return {};
}

Status Discovery::fetchLegacy(RestClient& client) {
  std::vector<std::pair<std::string, std::string>> groupVersions;
  auto core = client.getPath("/api");
  if (!core) return fail(core.error());
  // The core root lists its versions as bare strings, whereas /apis lists objects whose
  // "groupVersion" already includes the group.
  for (const auto& v : arr(*core, "versions")) {
    if (v.is_string()) groupVersions.emplace_back("", v.get<std::string>());
  }
  auto groups = client.getPath("/apis");
  if (!groups) return fail(groups.error());
  for (const auto& g : arr(*groups, "groups")) {
    for (const auto& v : arr(g, "versions")) groupVersions.push_back(splitGroupVersion(str(v, "groupVersion")));
  }
  std::vector<APIResourceInfo> all;
  for (const auto& [group, version] : groupVersions) {
    auto list = client.getPath(groupVersionPath(group, version));
    if (!list) {
      // One unavailable group (an aggregated API whose backend is still starting) must not hide the rest.
      log::debug("unable to retrieve the resources of {}: {}", group.empty() ? version : group + "/" + version,
                 list.error().message());
      continue;
    }
    auto rs = parseResourceList(*list);
    all.insert(all.end(), rs.begin(), rs.end());
  }
  // Swapped in only now, so a failure to read either root above keeps the previous list.
  resources_ = std::move(all);
  ++generation_;
  return {};
}

Status Discovery::refreshGroupVersion(RestClient& client, const std::string& group, const std::string& version) {
  auto list = client.getPath(groupVersionPath(group, version));
  // "Not found" is an answer in its own right: the group version is not served, so its entries are
  // dropped below. Any other error returns before the list is touched.
  if (!list && !list.error().isNotFound()) return fail(list.error());
  // Old entries go before the new ones are added, so none appears twice. The refreshed group
  // version moves to the end of the list.
  resources_.erase(std::remove_if(resources_.begin(), resources_.end(),
                                  [&](const APIResourceInfo& r) { return r.group == group && r.version == version; }),
                   resources_.end());
  if (list) {
    auto rs = parseResourceList(*list);
    resources_.insert(resources_.end(), rs.begin(), rs.end());
  }
  // Raised even if the new entries equal the old ones, since the two are not compared.
  ++generation_;
  return {};
}

}  // namespace sw
