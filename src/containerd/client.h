// A client of containerd on its Unix socket: the image store of one namespace and the CRI image service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw::containerd {

// The socket and namespace that K3s and RKE2 both serve their containerd on.
inline constexpr const char* kDefaultSocket = "/run/k3s/containerd/containerd.sock";
inline constexpr const char* kKubernetesNamespace = "k8s.io";

// Time limit of every image-store and CRI list call; containerd answers these from memory.
inline constexpr std::chrono::seconds kListDeadline{30};
// Time limit of one CRI pull: the download runs inside containerd while the call is open.
inline constexpr std::chrono::minutes kPullDeadline{10};

// One connection with a default namespace; closed by the destructor. Abstract so that installer
// tests can put a fake in its place; `connect` gives the real one.
class Client {
 public:
  virtual ~Client() = default;

  // Connects to the socket and waits until containerd answers, at most `connectTimeout`. A missing
  // socket, one nobody listens on, or one that stays silent fails with a "connection error: ..." text
  // naming the socket.
  static Result<std::unique_ptr<Client>> connect(const std::string& socketPath, const std::string& ns,
                                                 std::chrono::milliseconds connectTimeout);

  // Names of every image in the namespace, no filter, in the order containerd lists them.
  virtual Result<std::vector<std::string>> listImageNames() = 0;
  // Pulls through the CRI image service (runtime.v1alpha2, as crictl v1.23 speaks it), so the
  // registry mirrors and credentials of containerd's own configuration apply.
  virtual Status pullImage(const std::string& ref) = 0;
  // Repository tags of every image the CRI image service knows.
  virtual Result<std::vector<std::string>> criImageTags() = 0;
};

}  // namespace sw::containerd
