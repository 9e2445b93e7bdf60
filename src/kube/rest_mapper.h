// Maps an object's group, version and kind to the resource that serves it, from the discovery list.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "kube/discovery.h"
#include "kube/resource_ref.h"

namespace sw {

class RestMapper {
 public:
  explicit RestMapper(const std::vector<APIResourceInfo>& resources);
  // The resource of `kind` in `group` at `version`; the error reads
  // `no matches for kind "K" in version "group/version"`.
  Result<ResourceRef> mapping(const std::string& group, const std::string& version, const std::string& kind) const;

 private:
  std::unordered_map<std::string, ResourceRef> byKind_;
};

}  // namespace sw
