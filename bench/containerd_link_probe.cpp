// Linked beside the tool's main to build it with the containerd client (and so gRPC) pulled in, for
// measuring what that costs every command's start-up. Nothing calls it.
#include "containerd/client.h"

extern "C" {
void* sw_containerd_link_probe = reinterpret_cast<void*>(&sw::containerd::Client::connect);
}
