#include "kube/host_path_volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/filesystem.h"
#include "base/log.h"
#include "kube/resource_ops.h"

namespace sw {
namespace {

using nlohmann::json;

// Removes `name` below the open directory `dirFd`, depth first, without following symbolic links.
// Keeps going after a failure and returns the first one, as the standard library's RemoveAll does.
std::optional<Error> removeBelow(int dirFd, const std::string& name, const std::string& fullPath) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return pathError("lstat", fullPath, errno);
  }
  std::optional<Error> first;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      first = pathError("open", fullPath, errno);
    } else {
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        first = pathError("fdopendir", fullPath, errno);
        ::close(fd);
      } else {
        std::vector<std::string> entries;
        while (dirent* e = ::readdir(dir)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") entries.push_back(std::move(n));
        }
        for (const auto& n : entries) {
          auto err = removeBelow(::dirfd(dir), n, fullPath + "/" + n);
          if (err && !first) first = err;
        }
        ::closedir(dir);
      }
    }
  }
  if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    if (!first) first = pathError("unlinkat", fullPath, errno);
  }
  return first;
}

std::optional<Error> removeAllOnHost(const std::string& path) {
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  std::string base = baseName(clean);
  if (base.empty() || base == "/" || base == "." || base == "..") {
    return Error(fmt::format("unlinkat {}: invalid argument", path), EINVAL);
  }
  int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return pathError("open", parent, errno);
  // Failures name the paths below the one given, as given.
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  auto err = removeBelow(dirFd, base, shown);
  ::close(dirFd);
  return err;
}

}  // namespace

Result<HostPathMap> FindHostPathVolumes(Kubernetes& k, const std::string& nameSpace) {
  auto pods = GetPods(k, nameSpace);
  if (!pods) return fail(wrap("failed to read pods from namespace", pods.error()));
  HostPathMap out;
  const json& items = pods->contains("items") && (*pods)["items"].is_array() ? (*pods)["items"] : json::array();
  for (const auto& pod : items) {
    if (!pod.is_object() || !pod.contains("spec") || !pod["spec"].is_object()) continue;
    auto volumes = pod["spec"].find("volumes");
    if (volumes == pod["spec"].end() || !volumes->is_array()) continue;
    for (const auto& v : *volumes) {
      if (!v.is_object()) continue;
      auto hp = v.find("hostPath");
      if (hp == v.end() || !hp->is_object()) continue;
      std::string path = hp->value("path", "");
      if (path.rfind("/data", 0) != 0) continue;
      out.emplace(path, v.value("name", ""));  // emplace keeps the first volume name met
    }
  }
  return out;
}

std::vector<std::string> hostPathRemovalOrder(const HostPathMap& volumes) {
  std::vector<std::string> paths;
  for (const auto& [path, _] : volumes) paths.push_back(path);
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return paths;
}

std::vector<Error> RemoveHostPathVolumes(const HostPathMap& volumes) {
  std::vector<Error> errors;
  for (const auto& path : hostPathRemovalOrder(volumes)) {
    const std::string& volume = volumes.at(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      Error e = pathError("stat", path, errno);
      log::debug("failed to stat hostpathvolume {}/{} at path {}: {}", kSensorNamespace, volume, path, e.message());
      continue;
    }
    if (auto err = removeAllOnHost(path)) {
      std::string text = fmt::format("failed to delete hostpathvolume {}/{} at path {}: {}", kSensorNamespace,
                                     volume, path, err->message());
      log::warn("{}", text);
      errors.emplace_back(text);
      continue;
    }
    log::debug("removed hostpathvolume {}/{} at path {}", kSensorNamespace, volume, path);
  }
  return errors;
}

}  // namespace sw
