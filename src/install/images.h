// Offline image provisioning: the required images checked in containerd, the missing ones pulled
// through the distribution's crictl, until all are present or the budget runs out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/command.h"
#include "base/error.h"

namespace sw {

// The distribution's containerd, reached on its socket in the k8s.io namespace.
inline constexpr const char* kContainerdSocket = "/run/k3s/containerd/containerd.sock";
inline constexpr const char* kContainerdNamespace = "k8s.io";

// What image provisioning needs to know of containerd: whether it answers, and the images it holds.
class ImageStore {
 public:
  virtual ~ImageStore() = default;
  virtual Result<std::vector<std::string>> listImages() = 0;
};

// Opens a connection to the distribution's containerd; the process-wide opener is replaceable in tests.
using ImageStoreOpener = std::function<Result<std::unique_ptr<ImageStore>>()>;
Result<std::unique_ptr<ImageStore>> newContainerDClient();
ImageStoreOpener setImageStoreOpener(ImageStoreOpener opener);

// One distribution's view of image provisioning.
struct ImageProvisioner {
  std::string distro;   // "k3s" or "rke2"
  std::string binDir;   // K3s: crictl is BinDir/k3s crictl
  std::string dataDir;  // images directory and crictl configuration live under it
  bool pullImages = false;

  std::string imagesDir() const;
  // The distribution's own archive, which does not count as an offline archive.
  std::string ownArchiveMarker() const;
  Command crictlPull(const std::string& ref) const;

  Status loadImages() const;
  Result<std::vector<std::string>> getImages() const;
  bool imagesDirEmpty() const;
  Status pullImage(const std::string& ref) const;
  // One pass over the required list; `dirEmpty` is decided once per loadImages.
  Status loadImagesAttempt(const std::vector<std::string>& required, bool dirEmpty) const;
};

// 600 attempts 3 seconds apart: about half an hour for the distribution to import its archives.
inline constexpr int kImageAttempts = 600;
inline constexpr Duration kImagePause = std::chrono::seconds(3);

}  // namespace sw
