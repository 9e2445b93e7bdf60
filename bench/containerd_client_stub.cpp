// Stands in for the containerd client when linked ahead of the libraries: the linker then never takes
// the real client (nor gRPC) from its archive. Builds the tool as it was before it spoke to containerd,
// for measuring what the client costs every command's start-up.
#include "containerd/client.h"

namespace sw::containerd {

Result<std::unique_ptr<Client>> Client::connect(const std::string&, const std::string&,
                                                std::chrono::milliseconds) {
  return fail("containerd client left out of this build");
}

}  // namespace sw::containerd
