/*
 * Collects the host directories that a namespace's pods mount through hostPath volumes, and
 * deletes them from the host. The search reads the pod list and reduces it to a map from path to
 * volume name; the removal walks that map in the order given by hostPathRemovalOrder and uses the
 * volume names only in its messages. The map is all the two halves share, so the removal needs no
 * cluster client.
 */
#include "kube/host_path_volumes.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/filesystem.h"
#include "base/log.h"
#include "kube/resource_ops.h"

namespace sw {
using nlohmann::json;

namespace {
// Pods come from the cluster: a field of the wrong type is skipped, never thrown on.
std::string textField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

Result<HostPathMap> FindHostPathVolumes(KubeAPIClient& client, const std::string& nameSpace,
                                        const std::string& pathPrefix) {
  auto pods = GetPods(client, nameSpace);
  if (!pods) return fail(wrap("failed to read pods from namespace", pods.error()));
  HostPathMap out;
  // Either branch yields a temporary, so `items` is a copy kept alive by the reference. A reply
  // without an items array gives an empty map, not an error.
  const json& items =
      pods->contains("items") && (*pods)["items"].is_array() ? (*pods)["items"] : json::array();
  for (const auto& pod : items) {
    if (!pod.is_object() || !pod.contains("spec") || !pod["spec"].is_object()) continue;
    auto volumes = pod["spec"].find("volumes");
    if (volumes == pod["spec"].end() || !volumes->is_array()) continue;
    for (const auto& v : *volumes) {
      if (!v.is_object()) continue;
      auto hp = v.find("hostPath");
      if (hp == v.end() || !hp->is_object()) continue;
      std::string path = textField(*hp, "path");
      // With position 0, rfind can match only at the start of the path. An empty prefix accepts
      // every non-empty path.
      if (path.empty() || path.rfind(pathPrefix, 0) != 0) continue;
      out.emplace(path, textField(v, "name"));  // emplace keeps the first volume name met
    }
  }
  return out;
}

std::vector<std::string> hostPathRemovalOrder(const HostPathMap& volumes) {
  std::vector<std::string> paths;
  for (const auto& [path, _] : volumes) paths.push_back(path);
  // The map hands the paths over sorted by name, and the stable sort keeps that order among equal
  // lengths: "/a", "/a/b", "/c" become "/a/b", "/a", "/c".
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return paths;
}

std::vector<Error> RemoveHostPathVolumes(const std::string& nameSpace, const std::string& root,
                                         const HostPathMap& volumes) {
  std::vector<Error> errors;
  for (const auto& path : hostPathRemovalOrder(volumes)) {
    const std::string& volume = volumes.at(path);
    auto removed = fs().removeTree(root, path);
    if (!removed && (removed.error().code() == ENOENT || removed.error().code() == ENOTDIR)) {
      log::debug("failed to stat hostpathvolume {}/{} at path {}: {}", nameSpace, volume, path,
                 removed.error().message());
      continue;
    }
    if (!removed) {
      std::string text = fmt::format("failed to delete hostpathvolume {}/{} at path {}: {}", nameSpace,
                                     volume, path, removed.error().message());
      log::warn("{}", text);
      errors.emplace_back(text);
      continue;
    }
    log::debug("removed hostpathvolume {}/{} at path {}", nameSpace, volume, path);
  }
  return errors;
}

}  // namespace sw
