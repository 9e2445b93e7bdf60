#include "install/kube_install_config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/filesystem.h"
#include "base/log.h"

namespace sw {

Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    int e = errno;
    return fail(Error(fmt::format("getwd: {}", std::strerror(e)), e));
  }
  return joinPath(buf, p);
}

Status KubeInstallConfig::createSymlink(const std::string& source, const std::string& link) {
  auto src = absolutePath(source);
  if (!src) return fail(wrap(fmt::format("could not find absolute path of {}", source), src.error()));
  auto dst = absolutePath(link);
  if (!dst) return fail(wrap(fmt::format("could not find absolute path of {}", link), dst.error()));
  if (auto st = fs().mkdirAll(dirName(*dst), 0755); !st)
    return fail(wrap("failed to create dir", st.error()));

  if (auto st = fs().stat(*src); !st)
    return fail(wrap(fmt::format("source file {} not found", *src), st.error()));
  // Follows links: a link whose target is gone does not count as existing and is left in place. The
  // removal itself never follows a link, so a link to a directory goes and the directory stays.
  if (fs().exists(*dst)) {
    if (!fs().removeAll(*dst)) return fail(fmt::format("error removing file {}", *dst));
  }
  if (!fs().symlink(*src, *dst)) return fail(fmt::format("failed to create symlink {} -> {}", *src, *dst));
  log::info("created symlink {} -> {}", *src, *dst);
  return {};
}

}  // namespace sw
