#include "host/trusted_executable.h"

#include <fmt/format.h>

#include "base/filesystem.h"

namespace sw {
namespace {

Error refuse(const std::string& path, const std::string& why) {
  return Error(fmt::format("refusing to run {}: {}", path, why));
}

// Root's and writable by no one else (group and others lack the write bit).
std::string ownershipProblem(const FileInfo& info) {
  if (info.uid != 0) return fmt::format("owned by uid {}, not root", info.uid);
  if ((info.mode & 022) != 0) return fmt::format("writable by group or others (mode {:04o})", info.mode);
  return "";
}

}  // namespace

Status checkTrustedExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(refuse(path, "not an absolute path"));
  auto info = fs().lstat(path);
  if (!info) return fail(refuse(path, info.error().message()));
  if (info->isSymlink) return fail(refuse(path, "a symbolic link"));
  if (!info->isRegular) return fail(refuse(path, "not a regular file"));
  if (std::string why = ownershipProblem(*info); !why.empty()) return fail(refuse(path, why));
  // Whoever may write a directory on the way may replace what lies below it.
  for (std::string dir = dirName(path);; dir = dirName(dir)) {
    auto d = fs().stat(dir);
    if (!d) return fail(refuse(path, d.error().message()));
    if (std::string why = ownershipProblem(*d); !why.empty()) {
      return fail(refuse(path, fmt::format("directory {} is {}", dir, why)));
    }
    if (dir == "/" || dir == "." || dir.empty()) break;
  }
  return {};
}

}  // namespace sw
