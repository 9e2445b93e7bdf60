#include "deploy/network_policy.h"

#include "base/json_lookup.h"
#include "base/log.h"
#include "base/yaml.h"
#include "install/sensor_cluster.h"
#include "kube/resource_ops.h"
#include "kube/server_side_apply.h"

namespace sw {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kCalicoAPIVersion = "crd.projectcalico.org/v1";

ojson meta(const char* name) { return {{"name", name}, {"namespace", kSensorNamespace}}; }

ojson rule(const char* action) { return {{"action", action}, {"source", {{"nets", ojson::array()}}}}; }

ojson policy(const char* name, int order, bool preDNAT, ojson ingress, ojson egress) {
  return {{"apiVersion", kCalicoAPIVersion},
          {"kind", "GlobalNetworkPolicy"},
          {"metadata", meta(name)},
          {"spec",
           {{"order", order},
            {"preDNAT", preDNAT},
            {"applyOnForward", preDNAT},
            {"ingress", std::move(ingress)},
            {"egress", std::move(egress)},
            {"selector", "has(host-endpoint)"}}}};
}

}  // namespace

std::vector<ojson> templateNetworkPolicy(
    const std::string& interfaceName, const std::string& node,
    const std::vector<FelixConfigurationFailsafeInboundHostPorts>& allowPorts) {
  std::vector<FelixConfigurationFailsafeInboundHostPorts> ports = {{"tcp", 22, "0.0.0.0/0"}};
  ports.insert(ports.end(), allowPorts.begin(), allowPorts.end());
  std::string shown;
  ojson failsafe = ojson::array();
  for (const auto& p : ports) {
    failsafe.push_back({{"protocol", p.Protocol}, {"port", p.Port}, {"net", p.Net}});
    shown += fmt::format("{}{{{} {} {}}}", shown.empty() ? "" : " ", p.Protocol, p.Port, p.Net);
  }
  log::debug("opening ports [{}]", shown);
  return {
      policy("drop-other-ingress", 20, true, ojson::array({rule("Deny")}), ojson::array()),
      policy("allow-outbound-external", 10, false, ojson::array(), ojson::array({rule("allow")})),
      {{"apiVersion", kCalicoAPIVersion},
       {"kind", "HostEndpoint"},
       {"metadata",
        {{"name", "ingress-interface"},
         {"labels", {{"host-endpoint", "ingress"}}},
         {"namespace", kSensorNamespace}}},
       {"spec", {{"interfaceName", interfaceName}, {"node", node}}}},
      {{"apiVersion", kCalicoAPIVersion},
       {"kind", "FelixConfiguration"},
       {"metadata", meta("default")},
       {"spec", {{"failsafeInboundHostPorts", failsafe}}}},
  };
}

std::string renderNetworkPolicy(const std::vector<ojson>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += "---\n";
    out += yaml::emit(docs[i], {.indent = 4, .sortKeys = false});
  }
  return out;
}

Status setupNetworkPolicy(Sensor& s) {
  Kubernetes& k = s.Kubernetes;
  if (k.Distro != "rke2") {
    log::info("network policy not supported on {}", k.Distro);
    return {};
  }
  auto kube = clientOf(k);
  if (!kube) return fail(wrap("error getting node", kube.error()));
  auto nodes = GetNodes(**kube);
  if (!nodes) return fail(wrap("error getting node", nodes.error()));
  const auto& items = jsonArray(*nodes, {"items"});
  if (items.size() != 1) return fail("more than one node found");
  log::info("Applying network security policy");
  std::string node = jsonText(items[0], {"metadata", "name"});
  std::string text =
      renderNetworkPolicy(templateNetworkPolicy(s.ManagementInterface.Name, node, k.AllowPorts));
  if (auto st = ApplyManifest(**kube, text); !st) {
    return fail(wrap(fmt::format("error applying manifest '{}'", text), st.error()));
  }
  return {};
}

}  // namespace sw
