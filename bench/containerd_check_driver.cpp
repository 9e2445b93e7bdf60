// One image check of the installer's image step, as a process: connect to containerd, list the
// k8s.io images, look up each of the 47 required references. With a count, repeats the attempt in
// this process and prints per-attempt figures.
//
//   sw_containerd_check_bench --print-required          the required references, one a line
//   sw_containerd_check_bench SOCKET                    one attempt; exit 1 if an image is missing
//   sw_containerd_check_bench SOCKET N                  N attempts; median and minimum in µs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "containerd/client.h"
#include "install/image_lists.h"
#include "install/images.h"

namespace {

std::vector<std::string> required() {
  auto refs = sw::GetManifestImages("k3s");
  auto sensor = sw::GetManifestImages("sablewire");
  refs.insert(refs.end(), sensor.begin(), sensor.end());
  return sw::parseImageList(refs);
}

// Returns the number of missing images, or -1 with the error printed.
int attempt(const std::string& socket, const std::vector<std::string>& refs) {
  auto client = sw::containerd::Client::connect(socket, sw::kContainerdNamespace, std::chrono::seconds(2));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return -1;
  }
  auto names = (*client)->listImageNames();
  if (!names) {
    std::fprintf(stderr, "%s\n", names.error().message().c_str());
    return -1;
  }
  std::vector<std::string> loaded;
  for (auto& n : *names)
    if (n.rfind("sha256", 0) != 0) loaded.push_back(std::move(n));
  int missing = 0;
  for (const auto& r : refs)
    if (!sw::stringSliceContains(loaded, r)) ++missing;
  return missing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--print-required") {
    for (const auto& r : required()) std::printf("%s\n", r.c_str());
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [N] | --print-required\n", argv[0]);
    return 2;
  }
  auto refs = required();
  int n = argc > 2 ? std::atoi(argv[2]) : 1;
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    int missing = attempt(argv[1], refs);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (missing != 0) {
      if (missing > 0) std::fprintf(stderr, "%d required images missing\n", missing);
      return 1;
    }
  }
  if (n > 1) {
    std::sort(us.begin(), us.end());
    std::printf("attempts=%d median_us=%.0f min_us=%.0f\n", n, us[us.size() / 2], us.front());
  }
  return 0;
}
