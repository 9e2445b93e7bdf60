// `k3s server` of the development stand-in: containerd from the host with the rendered template, the
// offline images imported, the Kubernetes API stand-in, the kubeconfig and tokens, the node registered.
#pragma once

#include <string>
#include <vector>

namespace sw::standin {

// Runs until SIGTERM or SIGINT (status 0) or until a child fails or start-up fails (status 1).
int runServer(const std::vector<std::string>& args);

// The flags `server` takes (also the keys it reads from the configuration file).
const std::vector<std::string>& serverFlags();

}  // namespace sw::standin
