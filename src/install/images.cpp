#include "install/images.h"

#include <cstdlib>
#include <mutex>

#include "base/filesystem.h"
#include "base/log.h"
#include "base/retry.h"
#include "containerd/client.h"
#include "host/image_ref.h"
#include "install/image_lists.h"

namespace sw {
namespace {

std::mutex g_openerMu;
ImageStoreOpener g_opener;  // empty: the real containerd client

// As long as containerd's own Go client waits for its socket by default. A missing or refused socket
// fails at once; only one that accepts and stays silent takes the whole limit.
constexpr std::chrono::seconds kContainerdConnectTimeout{10};

class ContainerdImageStore : public ImageStore {
 public:
  explicit ContainerdImageStore(std::unique_ptr<containerd::Client> client) : client_(std::move(client)) {}
  Result<std::vector<std::string>> listImages() override { return client_->listImageNames(); }

 private:
  std::unique_ptr<containerd::Client> client_;
};

Result<std::unique_ptr<ImageStore>> openDefault() {
  auto client =
      containerd::Client::connect(kContainerdSocket, kContainerdNamespace, kContainerdConnectTimeout);
  if (!client) return fail(client.error());
  return std::unique_ptr<ImageStore>(new ContainerdImageStore(std::move(*client)));
}

}  // namespace

ImageStoreOpener setImageStoreOpener(ImageStoreOpener opener) {
  std::lock_guard lock(g_openerMu);
  std::swap(g_opener, opener);
  return opener;
}

Result<std::unique_ptr<ImageStore>> newContainerDClient() {
  ImageStoreOpener opener;
  {
    std::lock_guard lock(g_openerMu);
    opener = g_opener;
  }
  return opener ? opener() : openDefault();
}

std::string ImageProvisioner::imagesDir() const { return joinPath(dataDir, "agent/images"); }

std::string ImageProvisioner::ownArchiveMarker() const {
  return distro == "rke2" ? "rke2-runtime.tar.zst" : "k3s-airgap-images-amd64";
}

Command ImageProvisioner::crictlPull(const std::string& ref) const {
  std::vector<std::string> args = {"--debug", "--config=" + joinPath(dataDir, "agent/etc/crictl.yaml"),
                                   "pull", ref};
  if (distro == "rke2") return Command{.program = joinPath(dataDir, "bin/crictl"), .args = std::move(args)};
  args.insert(args.begin(), "crictl");
  return Command{.program = joinPath(binDir, "k3s"), .args = std::move(args)};
}

Result<std::vector<std::string>> ImageProvisioner::getImages() const {
  log::debug("getting loaded images");
  auto client = newContainerDClient();
  if (!client) return fail(client.error());
  log::debug("collecting list of images already on system");
  auto all = (*client)->listImages();
  if (!all) return fail(all.error());
  std::vector<std::string> names;
  for (auto& n : *all) {
    if (n.rfind("sha256", 0) != 0) names.push_back(std::move(n));
  }
  return names;
}

bool ImageProvisioner::imagesDirEmpty() const {
  auto entries = fs().readDir(imagesDir());
  if (!entries) return true;
  bool found = false;
  for (const auto& e : *entries) {
    if (e.name.find(ownArchiveMarker()) != std::string::npos) continue;
    log::debug("found offline archive: {}", e.name);
    found = true;
  }
  return !found;
}

Status ImageProvisioner::pullImage(const std::string& ref) const {
  auto shortName = ShortImageName(ref);
  if (!shortName) return fail(shortName.error());
  log::info("pulling image: {}", *shortName);
  log::trace("pulling image {}", ref);
  CommandOutput out = runner().run(crictlPull(ref));
  if (!out.status)
    return fail(wrapText(fmt::format("problem running crictl: {}: {}", out.status.error().message(), out.err),
                         out.status.error()));
  return {};
}

Status ImageProvisioner::loadImagesAttempt(const std::vector<std::string>& required, bool dirEmpty) const {
  auto loaded = getImages();
  if (!loaded) return fail(loaded.error());
  std::vector<bool> marked(required.size(), false);
  bool any = false;
  for (size_t i = 0; i < required.size(); ++i) {
    auto shortName = ShortImageName(required[i]);
    if (!shortName) return fail(shortName.error());
    if (pullImages) {
      log::debug("pull image is true: {}", *shortName);
    } else if (stringSliceContains(*loaded, required[i])) {
      log::debug("image exists in containerd: {}", *shortName);
      continue;
    } else {
      log::debug("image not found in containerd: {}", *shortName);
    }
    marked[i] = true;
    any = true;
  }
  if (!any) {
    log::info("images are loaded");
    return {};
  }
  for (size_t i = 0; i < required.size(); ++i) {
    if (!marked[i]) continue;
    if (auto st = pullImage(required[i]); !st) {
      if (!dirEmpty)
        log::trace("could not pull image, waiting for image to be loaded from images dir: {}",
                   st.error().message());
      return st;
    }
  }
  return {};
}

Status ImageProvisioner::loadImages() const {
  if (distro != "rke2") {
    // A k3d development cluster brings its own images.
    const char* kubeconfig = std::getenv("KUBECONFIG");
    if (kubeconfig != nullptr && std::string_view(kubeconfig).find("k3d") != std::string_view::npos) {
      log::warn("running sablewirectl with k3d using task, not checking or loading images");
      return {};
    }
  }
  log::debug("loading images");
  std::vector<std::string> required = GetManifestImages(distro);
  for (auto& ref : GetManifestImages("sablewire")) required.push_back(std::move(ref));
  required = parseImageList(std::move(required));
  bool dirEmpty = imagesDirEmpty();
  return retryReporting(
      "images in containerd", kImageAttempts, kImagePause,
      [&] { return loadImagesAttempt(required, dirEmpty); },
      [](int n, const Error& e) { log::debug("#{}: {}", n, e.message()); });
}

}  // namespace sw
