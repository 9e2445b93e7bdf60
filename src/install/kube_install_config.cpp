#include "install/kube_install_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/filesystem.h"
#include "base/log.h"

namespace sw {
namespace {

Result<std::shared_ptr<sw::KubeInstaller>> slot(const std::weak_ptr<sw::KubeInstaller>& w, const char* op) {
  auto installer = w.lock();
  if (!installer) return fail(fmt::format("cannot run {}: no installer is set", op));
  return installer;
}

}  // namespace

Status KubeInstallConfig::BootstrapSystem(const std::string& archive) {
  auto i = slot(KubeInstaller, "BootstrapSystem");
  return i ? (*i)->BootstrapSystem(archive) : fail(i.error());
}

Status KubeInstallConfig::InstallAndOrStart(const std::string& archive) {
  auto i = slot(KubeInstaller, "InstallAndOrStart");
  return i ? (*i)->InstallAndOrStart(archive) : fail(i.error());
}

Status KubeInstallConfig::Purge() {
  auto i = slot(KubeInstaller, "Purge");
  return i ? (*i)->Purge() : fail(i.error());
}

Status KubeInstallConfig::Stop() {
  auto i = slot(KubeInstaller, "Stop");
  return i ? (*i)->Stop() : fail(i.error());
}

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

  struct stat st {};
  if (::stat(src->c_str(), &st) != 0) {
    return fail(wrap(fmt::format("source file {} not found", *src), pathError("stat", *src, errno)));
  }
  // Follows links: a link whose target is gone does not count as existing and is left in place.
  if (::stat(dst->c_str(), &st) == 0) {
    if (!fs().removeAll(*dst)) return fail(fmt::format("error removing file {}", *dst));
  }
  if (::symlink(src->c_str(), dst->c_str()) != 0) {
    return fail(fmt::format("failed to create symlink {} -> {}", *src, *dst));
  }
  log::info("created symlink {} -> {}", *src, *dst);
  return {};
}

}  // namespace sw
