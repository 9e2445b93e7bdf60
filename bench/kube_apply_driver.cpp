// Benchmark driver: applies one manifest file to the cluster of a kubeconfig, the way a deploy does.
//   sw_kube_apply_bench KUBECONFIG MANIFEST [--no-rate-limit]
// --no-rate-limit drops the clients' 100 requests/s limit, to show how much of the time it takes.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "kube/kube_api_client.h"
#include "kube/server_side_apply.h"

int main(int argc, char** argv) {
  bool unlimited = argc == 4 && std::string(argv[3]) == "--no-rate-limit";
  if (argc != 3 && !unlimited) {
    std::fprintf(stderr, "usage: %s KUBECONFIG MANIFEST [--no-rate-limit]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  sw::log::setLevel(sw::log::Level::Warning);
  auto client = sw::NewKubeAPIClient(argv[1]);
  if (client && unlimited) {
    auto config = sw::loadKubeConfig(argv[1]);
    config->qps = 0;
    auto transport = sw::RestTransport::create(*config);
    client = std::make_shared<sw::KubeAPIClient>(*transport);
  }
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  sw::Status st = sw::ApplyManifest(**client, text.str());
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
