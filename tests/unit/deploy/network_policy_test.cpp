/*
 * Checks the Calico objects that guard the host interface, first as rendered YAML and then as JSON
 * documents. templateNetworkPolicy() builds the list from interface, node and allowed ports, and
 * renderNetworkPolicy() turns it into text with separators between documents. The host-endpoint
 * label ties the parts together: both policies select on it, and the HostEndpoint carries it.
 */
#include "deploy/network_policy.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(NetworkPolicyTest, FourObjectsWithAllowPortsAfterSSH) {
  std::string text = renderNetworkPolicy(
      templateNetworkPolicy("ens5", "sensor-7", {{"udp", 4789, "10.0.0.0/8"}, {"tcp", 443, ""}}));
  // Calico evaluates a lower order first, so the outbound allow has 10 and the deny 20. Felix lets
  // failsafe ports through regardless of policy, so the SSH entry, written ahead of the caller's
  // ports, keeps the host reachable under the deny. An empty net is rendered as "" and not
  // dropped.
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

// A HostEndpoint without an interface would match none; it is left out, and the failsafe entries say
// their protocol as Felix reads it.
TEST(NetworkPolicyTest, NoInterfaceLeavesOutTheHostEndpointAndProtocolsAreLowerCase) {
  struct Case {
    const char* iface;
    std::vector<std::string> names;
  } cases[] = {
      {"ens5", {"drop-other-ingress", "allow-outbound-external", "ingress-interface", "default"}},
      {"", {"drop-other-ingress", "allow-outbound-external", "default"}},
  };
  for (const auto& c : cases) {
    auto docs = templateNetworkPolicy(c.iface, "sensor-7", {{"TCP", 443, ""}, {"Udp", 53, "10.0.0.0/8"}});
    std::vector<std::string> names;
    for (const auto& d : docs) names.push_back(d["metadata"]["name"]);
    EXPECT_EQ(names, c.names) << c.iface;
    // The Felix configuration is last with or without an interface, so back() finds it in both
    // cases. The text has keys in the order protocol, port, net; nlohmann's default json would
    // sort them, so the documents need an insertion-ordered type.
    EXPECT_EQ(docs.back()["spec"]["failsafeInboundHostPorts"].dump(),
              R"([{"protocol":"tcp","port":22,"net":"0.0.0.0/0"},{"protocol":"tcp","port":443,"net":""},)"
              R"({"protocol":"udp","port":53,"net":"10.0.0.0/8"}])");
  }
}

}  // namespace
}  // namespace sw
