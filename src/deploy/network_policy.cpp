/*
 * Builds the Calico objects that fence the host on an rke2 cluster and applies them as one YAML
 * manifest. setupNetworkPolicy drives the rest: it checks the distribution and the node count,
 * judges the management interface, then sends the interface and node names through
 * templateNetworkPolicy and renderNetworkPolicy to ApplyManifest. An unusable interface is logged
 * as an error and its name cleared, which drops one object but does not stop the apply. The two
 * warnAbout helpers only log, so nothing they find changes the result.
 */
#include "deploy/network_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/json_lookup.h"
#include "base/log.h"
#include "base/yaml.h"
#include "host/interface_addr.h"
#include "host/listening_sockets.h"
#include "install/sensor_cluster.h"
#include "kube/resource_ops.h"
#include "kube/server_side_apply.h"

namespace sw {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kCalicoAPIVersion = "crd.projectcalico.org/v1";

ojson meta(const char* name) { return {{"name", name}, {"namespace", kSensorNamespace}}; }

// The empty nets list names no source, so the rule matches traffic from any address.
ojson rule(const char* action) { return {{"action", action}, {"source", {{"nets", ojson::array()}}}}; }

// The selector matches host endpoints by the presence of the host-endpoint label, whatever its
// value. applyOnForward follows preDNAT because Calico accepts a preDNAT policy only with it set.
// Calico also allows no egress rules in such a policy, so pass an empty egress array when preDNAT
// is true.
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

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Why the management interface cannot carry the fence, or empty when it can.
std::string unusableInterface(const std::string& name) {
  if (name.empty()) return "no management interface is set (sensor.management_interface.name)";
  // The spelling is checked before the host is asked, so the lookup below only sees a well-formed
  // name. Each returned text is worded to follow "the host is not fenced: " in the caller's log
  // line.
  if (std::string problem = interfaceNameProblem(name); !problem.empty())
    return fmt::format("management interface {}: {}", quote(name), problem);
  if (!interfaceSource().lookup(name))
    return fmt::format("management interface {} does not exist on this host", quote(name));
  return "";
}

// Canal on an IPv4-only cluster runs Felix without IPv6, so nothing filters IPv6 on the interface.
void warnAboutIPv6(const std::string& name) {
  auto addrs = interfaceSource().addresses(name);
  if (!addrs) {
    log::debug("could not list the addresses of {}: {}", name, addrs.error().message());
    return;
  }
  std::string shown;
  for (const IPBytes& ip : *addrs) {
    // An entry of 16 bytes is IPv6. Skipping other sizes also keeps the fixed indexes below within
    // the address.
    if (ip.size() != 16) continue;
    bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
    bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  ip[10] == 0xff && ip[11] == 0xff;
    if (loopback || mapped) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, ip.data(), text, sizeof text) == nullptr) continue;
    shown += (shown.empty() ? "" : ", ") + std::string(text);
  }
  if (shown.empty()) return;
  log::warn(
      "management interface {} has IPv6 addresses ({}): the fence filters IPv4 only, IPv6 traffic to this "
      "host is not filtered",
      name, shown);
}

// Only tcp/22 is open by default: an sshd on another port would lose new sessions once the fence is up.
void warnAboutSSHPorts(const std::vector<FelixConfigurationFailsafeInboundHostPorts>& allowPorts) {
  auto ports = listeningPortsOf("sshd");
  if (!ports) {
    log::debug("could not read the ports sshd listens on: {}", ports.error().message());
    return;
  }
  for (uint16_t port : *ports) {
    // Port 22 counts as open without being listed because templateNetworkPolicy puts it first in
    // its own list; the two must stay in step. The protocol is lower-cased as it is there, so an
    // entry written "TCP" counts too.
    bool open = port == 22 || std::any_of(allowPorts.begin(), allowPorts.end(), [&](const auto& p) {
                  return lower(p.Protocol) == "tcp" && p.Port == port;
                });
    if (open) continue;
    // Doubled braces print as single ones, so for port 2222 the hint reads {protocol: tcp, port:
    // 2222}.
    log::warn(
        "sshd listens on tcp port {}, which the fence does not open: new SSH sessions on that port will be "
        "refused; list {{protocol: tcp, port: {}}} in sensor.kubernetes.allow_ports to keep it reachable",
        port, port);
  }
}

// The node's name, or empty when the cluster's answer lacks one.
std::string nodeName(const nlohmann::json& node) {
  // Each level is tested before it is indexed, since operator[] on a const json object must not be
  // given a missing key.
  if (!node.is_object() || !node.contains("metadata")) return "";
  const nlohmann::json& meta = node["metadata"];
  if (!meta.is_object() || !meta.contains("name") || !meta["name"].is_string()) return "";
  return meta["name"].get<std::string>();
}

}  // namespace

std::vector<ojson> templateNetworkPolicy(
    const std::string& interfaceName, const std::string& node,
    const std::vector<FelixConfigurationFailsafeInboundHostPorts>& allowPorts) {
  // SSH comes first and open to every IPv4 source, so no setting can remove it. Configured entries
  // are appended as they are; duplicates stay.
  std::vector<FelixConfigurationFailsafeInboundHostPorts> ports = {{"tcp", 22, "0.0.0.0/0"}};
  ports.insert(ports.end(), allowPorts.begin(), allowPorts.end());
  std::string shown;
  ojson failsafe = ojson::array();
  for (const auto& p : ports) {
    // Felix lower-cases the protocol itself; the object says it as Felix reads it.
    std::string protocol = lower(p.Protocol);
    failsafe.push_back({{"protocol", protocol}, {"port", p.Port}, {"net", p.Net}});
    shown += fmt::format("{}{{{} {} {}}}", shown.empty() ? "" : " ", protocol, p.Port, p.Net);
  }
  log::debug("opening ports [{}]", shown);
  // Calico takes lower order values first. The deny policy acts before DNAT, so it sees the port
  // the client dialled, such as a NodePort, and not the pod's port. Inbound ports that must stay
  // reachable are opened through the failsafe list below, which Felix exempts from policy.
  std::vector<ojson> docs = {
      policy("drop-other-ingress", 20, true, ojson::array({rule("Deny")}), ojson::array()),
      policy("allow-outbound-external", 10, false, ojson::array(), ojson::array({rule("allow")})),
  };
  if (!interfaceName.empty()) {
    // The host-endpoint label here is what the selector in policy() looks for; rename one and both
    // policies stop matching this interface.
    docs.push_back({{"apiVersion", kCalicoAPIVersion},
                    {"kind", "HostEndpoint"},
                    {"metadata",
                     {{"name", "ingress-interface"},
                      {"labels", {{"host-endpoint", "ingress"}}},
                      {"namespace", kSensorNamespace}}},
                    {"spec", {{"interfaceName", interfaceName}, {"node", node}}}});
  }
  // Felix reads the object named "default" as its cluster-wide settings. A list set here replaces
  // Felix's built-in failsafe ports, so it has to name each inbound port that must stay open.
  docs.push_back({{"apiVersion", kCalicoAPIVersion},
                  {"kind", "FelixConfiguration"},
                  {"metadata", meta("default")},
                  {"spec", {{"failsafeInboundHostPorts", failsafe}}}});
  return docs;
}

std::string renderNetworkPolicy(const std::vector<ojson>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Three documents get two separators. The separator starts a line of its own only if the
    // emitted text before it ends in a newline.
    if (i > 0) out += "---\n";
    out += yaml::emit(docs[i], {.indent = 4, .sortKeys = false});
  }
  return out;
}

Status setupNetworkPolicy(Sensor& s) {
  Kubernetes& k = s.Kubernetes;
  // Another distribution is not an error: the caller gets success and the cluster is not
  // contacted.
  if (k.Distro != "rke2") {
    log::info("network policy not supported on {}", k.Distro);
    return {};
  }
  auto kube = clientOf(k);
  if (!kube) return fail(wrap("error getting node", kube.error()));
  auto nodes = GetNodes(**kube);
  if (!nodes) return fail(wrap("error getting node", nodes.error()));
  const nlohmann::json& list = *nodes;
  const nlohmann::json* items = list.is_object() && list.contains("items") ? &list["items"] : nullptr;
  // Only one HostEndpoint is built, for one node, so any count other than one stops here before
  // anything is applied.
  if (items == nullptr || !items->is_array() || items->size() != 1) return fail("more than one node found");
  log::info("Applying network security policy");
  std::string node = nodeName((*items)[0]);
  std::string iface = s.ManagementInterface.Name;
  // Without a usable interface the policies and failsafe ports still go: they select only host
  // endpoints, so they change nothing until an endpoint exists, and a later deploy with the right name
  // finds them current. The HostEndpoint does not: one that matches no interface fences nothing.
  if (std::string problem = unusableInterface(iface); !problem.empty()) {
    log::error("the host is not fenced: {}; the network policy is applied without its HostEndpoint", problem);
    iface.clear();
  } else {
    warnAboutIPv6(iface);
    warnAboutSSHPorts(k.AllowPorts);
  }
  // After iface was cleared above, this renders three documents instead of four.
  std::string text = renderNetworkPolicy(templateNetworkPolicy(iface, node, k.AllowPorts));
  if (auto st = ApplyManifest(**kube, text); !st) {
    return fail(wrap(fmt::format("error applying manifest '{}'", text), st.error()));
  }
  return {};
}

}  // namespace sw
