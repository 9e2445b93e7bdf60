/*
 * Builds the Node object and its Ready condition as JSON and stores them through the cluster API.
 * open makes a transport from the kubeconfig and keeps it with the node's name and address; each
 * setReady call then fetches or creates the node, swaps its Ready condition and puts the whole
 * object back. Readiness is not remembered here, so the server's copy is the only state carried
 * between calls.
 */
#include "node_object.h"

#include <sys/utsname.h>

#include <ctime>

#include "base/json_text.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "node_config.h"

namespace sw::standin {
namespace {

// gmtime gives UTC, which the literal Z at the end of the format promises.
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

std::string goArch() {
  // Zero-initialised, so the fields are empty strings if uname fails.
  struct utsname u {};
  ::uname(&u);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

}  // namespace

Result<std::shared_ptr<RestTransport>> openCluster(const std::string& kubeconfig) {
  auto cfg = loadKubeConfig(kubeconfig);
  if (!cfg) return fail(cfg.error());
  return RestTransport::create(*cfg);
}

nlohmann::json nodeObject(const std::string& name, const std::string& ip) {
  struct utsname u {};
  ::uname(&u);
  const std::string arch = goArch();
  nlohmann::json addresses = nlohmann::json::array();
  // With no configured address the node lists only its host name.
  if (!ip.empty()) addresses.push_back({{"type", "InternalIP"}, {"address", ip}});
  addresses.push_back({{"type", "Hostname"}, {"address", name}});
  // nlohmann turns a brace list into an object when every element is a pair starting with a
  // string, otherwise into an array. The status has no conditions here; setReady adds them.
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata",
           {{"name", name},
            {"labels",
             {{"beta.kubernetes.io/arch", arch},
              {"beta.kubernetes.io/instance-type", distribution().name},
              {"beta.kubernetes.io/os", "linux"},
              {"kubernetes.io/arch", arch},
              {"kubernetes.io/hostname", name},
              {"kubernetes.io/os", "linux"},
              {"node-role.kubernetes.io/control-plane", "true"},
              {"node-role.kubernetes.io/master", "true"},
              {"node.kubernetes.io/instance-type", distribution().name}}}}},
          {"spec", {{"podCIDR", "10.42.0.0/24"}, {"podCIDRs", {"10.42.0.0/24"}}}},
          {"status",
           {{"addresses", addresses},
            {"nodeInfo",
             {{"architecture", arch},
              {"containerRuntimeVersion", "containerd://1.6.8-k3s1"},
              {"kernelVersion", u.release},
              {"kubeProxyVersion", distribution().version},
              {"kubeletVersion", distribution().version},
              {"operatingSystem", "linux"},
              {"osImage", "sablewirectl development stand-in"}}}}}};
}

nlohmann::json readyCondition(bool ready, const std::string& now) {
  return {{"type", "Ready"},
          {"status", ready ? "True" : "False"},
          {"reason", ready ? "KubeletReady" : "KubeletNotReady"},
          {"message", ready ? "kubelet is posting ready status"
                            : "container runtime status check may not have completed yet"},
          {"lastHeartbeatTime", now},
          {"lastTransitionTime", now}};
}

Result<std::unique_ptr<NodeRegistration>> NodeRegistration::open(const std::string& kubeconfig,
                                                                 std::string name, std::string ip) {
  auto t = openCluster(kubeconfig);
  if (!t) return fail(wrap("registering node " + name, t.error()));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<NodeRegistration>(
      new NodeRegistration(std::move(*t), std::move(name), std::move(ip)));
}

Status NodeRegistration::setReady(bool ready) {
  RestClient client(transport_);
  const ResourceRef& nodes = resources::nodes;
  auto current = client.get(nodes, "", name_);
  // Any failed get leads to a create, so if that fails too, the caller sees the create's error.
  if (!current) {
    auto created = client.create(nodes, "", nodeObject(name_, ip_));
    if (!created) return fail(wrap("registering node " + name_, created.error()));
    current = std::move(created);
  }
  nlohmann::json node = std::move(*current);
  // operator[] inserts null for a missing key, so a freshly created node passes through the
  // is_array test below with nothing to keep.
  auto& conditions = node["status"]["conditions"];
  nlohmann::json kept = nlohmann::json::array();
  if (conditions.is_array()) {
    for (auto& c : conditions) {
      // Other conditions survive and the old Ready is dropped: MemoryPressure and Ready=False
      // become MemoryPressure and Ready=True, never two Ready entries.
      if (c.value("type", "") != "Ready") kept.push_back(c);
    }
  }
  kept.push_back(readyCondition(ready, nowRFC3339()));
  conditions = kept;
  HttpRequest put;
  put.method = "PUT";
  // Kubernetes takes a node's status through this subresource.
  put.path = nodes.path("", name_) + "/status";
  put.body = toJSON(node);
  put.contentType = "application/json";
  auto answer = transport_->send(put);
  if (!answer) return fail(wrap("updating node " + name_, answer.error()));
  // A delivered answer can still carry a refusal, so it is decoded as well.
  if (auto decoded = decodeAnswer(*answer); !decoded)
    return fail(wrap("updating node " + name_, decoded.error()));
  return {};
}

}  // namespace sw::standin
