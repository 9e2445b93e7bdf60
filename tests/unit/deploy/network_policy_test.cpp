#include "deploy/network_policy.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(NetworkPolicyTest, FourObjectsWithAllowPortsAfterSSH) {
  std::string text = renderNetworkPolicy(
      templateNetworkPolicy("ens5", "sensor-7", {{"udp", 4789, "10.0.0.0/8"}, {"tcp", 443, ""}}));
  EXPECT_EQ(text,
            "apiVersion: crd.projectcalico.org/v1\n"
            "kind: GlobalNetworkPolicy\n"
            "metadata:\n    name: drop-other-ingress\n    namespace: sablewire-sensor\n"
            "spec:\n    order: 20\n    preDNAT: true\n    applyOnForward: true\n"
            "    ingress:\n        - action: Deny\n          source:\n            nets: []\n"
            "    egress: []\n    selector: has(host-endpoint)\n"
            "---\n"
            "apiVersion: crd.projectcalico.org/v1\n"
            "kind: GlobalNetworkPolicy\n"
            "metadata:\n    name: allow-outbound-external\n    namespace: sablewire-sensor\n"
            "spec:\n    order: 10\n    preDNAT: false\n    applyOnForward: false\n"
            "    ingress: []\n    egress:\n        - action: allow\n          source:\n            nets: []\n"
            "    selector: has(host-endpoint)\n"
            "---\n"
            "apiVersion: crd.projectcalico.org/v1\n"
            "kind: HostEndpoint\n"
            "metadata:\n    name: ingress-interface\n    labels:\n        host-endpoint: ingress\n"
            "    namespace: sablewire-sensor\n"
            "spec:\n    interfaceName: ens5\n    node: sensor-7\n"
            "---\n"
            "apiVersion: crd.projectcalico.org/v1\n"
            "kind: FelixConfiguration\n"
            "metadata:\n    name: default\n    namespace: sablewire-sensor\n"
            "spec:\n    failsafeInboundHostPorts:\n"
            "        - protocol: tcp\n          port: 22\n          net: 0.0.0.0/0\n"
            "        - protocol: udp\n          port: 4789\n          net: 10.0.0.0/8\n"
            "        - protocol: tcp\n          port: 443\n          net: \"\"\n");
}

}  // namespace
}  // namespace sw
