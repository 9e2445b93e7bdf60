#include "image_import.h"

#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "node_config.h"
#include "processes.h"

namespace sw::standin {
namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ArchiveKind archiveKind(const std::string& name) {
  if (endsWith(name, ".tar")) return {true, {}};
  // K3s and RKE2 decode with a 32 MiB memory limit, so a frame whose window is larger fails to import
  // (rancher/wharfie v0.5.1, pkg/tarfile: zstd.WithDecoderMaxMemory(1 << 25)).
  if (endsWith(name, ".tar.zst") || endsWith(name, ".tzst")) return {true, {"zstd", "-dc", "--memory=32MB"}};
  if (endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) return {true, {"gzip", "-dc"}};
  if (endsWith(name, ".tar.bz2") || endsWith(name, ".tbz")) return {true, {"bzip2", "-dc"}};
  if (endsWith(name, ".tar.lz4")) return {true, {"lz4", "-dc"}};
  return {};
}

void importImages(const std::string& dir) {
  auto entries = fs().readDir(dir);
  if (!entries) {
    if (!entries.error().isNotFound())
      log::warn("Unable to read images directory {}: {}", dir, entries.error().message());
    return;
  }
  // Every image, of every platform, without unpacking: the runtime unpacks what a pod needs later.
  const std::vector<std::string> ctr = {"ctr",    "-a",     kContainerdSocket, "-n",         "k8s.io",
                                        "images", "import", "--all-platforms", "--no-unpack"};
  for (const auto& e : *entries) {
    const std::string path = joinPath(dir, e.name);
    auto info = fs().stat(path);  // follows the links the installers make
    ArchiveKind kind = archiveKind(e.name);
    if (!info || !info->isRegular || !kind.archive) {
      if (info && info->isRegular) log::info("Skipping {}: not an image archive", path);
      continue;
    }
    log::info("Importing images from {}", path);
    auto begin = std::chrono::steady_clock::now();
    Status s;
    if (kind.decompress.empty()) {
      Command c;
      c.program = hostTool("ctr");
      c.args.assign(ctr.begin() + 1, ctr.end());
      c.args.push_back(path);
      CommandOutput o = runner().run(c);
      if (!o.status)
        s = fail(wrapText(fmt::format("{}: {}", o.status.error().message(), o.err), o.status.error()));
    } else {
      // The decompressors skip symbolic links, and the archives are usually links.
      char real[PATH_MAX];
      std::vector<std::string> producer = kind.decompress;
      producer.push_back(::realpath(path.c_str(), real) != nullptr ? std::string(real) : path);
      std::vector<std::string> consumer = ctr;
      consumer.push_back("-");
      s = runPipe(producer, consumer);
    }
    if (!s) {
      log::error("Error encountered while importing {}: {}", path, s.error().message());
      continue;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    log::info("Imported images from {} in {}ms", path, ms.count());
  }
}

}  // namespace sw::standin
