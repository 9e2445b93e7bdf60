// `k3s crictl`: image pulls through containerd's CRI image service, with K3s's repository rewrites.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw::standin {

int runCrictl(const std::vector<std::string>& args);

struct CrictlArgs {
  std::string configFile;  // empty: CRI_CONFIG_FILE or the data directory's crictl.yaml
  std::string endpoint;    // -r/--runtime-endpoint or -i/--image-endpoint, winning over the file
  bool debug = false;
  std::vector<std::string> command;  // the sub-command and its arguments
};
Result<CrictlArgs> parseCrictlArgs(const std::vector<std::string>& args);

// The socket path of a crictl.yaml's endpoint ("unix:///run/k3s/containerd/containerd.sock").
Result<std::string> endpointSocket(const std::string& crictlYaml, const std::string& override);

}  // namespace sw::standin
