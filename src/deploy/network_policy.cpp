#include "deploy/network_policy.h"

#include "base/log.h"

namespace sw {

Status setupNetworkPolicy(Sensor& s) {
  if (s.Kubernetes.Distro != "rke2") {
    log::info("network policy not supported on {}", s.Kubernetes.Distro);
    return {};
  }
  // RKE2 deploys stop at the installer until it exists; the policy arrives with it.
  return fail("network policy for rke2 is not available in this build");
}

}  // namespace sw
