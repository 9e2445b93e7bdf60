#include "kube/rest_mapper.h"

#include <fmt/format.h>

namespace sw {
namespace {

std::string key(const std::string& group, const std::string& version, const std::string& kind) {
  return group + "/" + version + "/" + kind;
}

}  // namespace

RestMapper::RestMapper(const std::vector<APIResourceInfo>& resources) {
  for (const auto& r : resources) {
    // The first resource listed for a kind is its main one (a kind may also be served under other names).
    byKind_.emplace(key(r.group, r.version, r.kind), ResourceRef{r.group, r.version, r.resource, r.namespaced});
  }
}

Result<ResourceRef> RestMapper::mapping(const std::string& group, const std::string& version,
                                        const std::string& kind) const {
  auto it = byKind_.find(key(group, version, kind));
  if (it == byKind_.end()) {
    std::string gv = group.empty() ? version : group + "/" + version;
    return fail(fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, gv));
  }
  return it->second;
}

}  // namespace sw
