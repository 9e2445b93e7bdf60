// The manifest bundle of one deploy, parsed once and held as documents, and the edit passes that adapt
// it to this host and these settings before it is applied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw {

struct Manifest {
  std::vector<nlohmann::json> docs;
};

// Every document of the stream, in order, scalars typed as kubectl types them (yaml::Schema::Kubernetes);
// "failed to decode: %w" when the text is not YAML.
Result<Manifest> decodeManifest(std::string_view text);
// "---" between documents, four-space indentation, keys sorted.
std::string encodeManifest(const Manifest& m);

// The label key that marks EndpointSlices whose addresses the tool fills in.
inline constexpr const char* kDynamicEndpointLabel = "sablewire.example/dynamic-endpoint-name";

// Each pass changes the matching documents and logs its closing message; a document that lacks a
// tested node, or holds one of another type, does not match.
void setSensorAPIPassword(Manifest& m, const std::string& password);
void setSensorAPINetworkMode(Manifest& m, bool hostNetwork);
void setIngressPorts(Manifest& m, int64_t http, int64_t https);
// RKE2's own ingress controller keeps 80 and 443 whatever the settings say: the warning that names the
// port keys set to anything else, or empty when both are at 80 and 443.
std::string ignoredIngressPortsWarning(int64_t http, int64_t https);

// The first address after the network address of an IPv4 range: "10.42.0.0/16" gives "10.42.0.1", the
// address K3s's flannel gives the host on its cni0 bridge.
Result<std::string> cniHostAddress(std::string_view cidr);
// The network address itself: "10.42.0.0/16" gives "10.42.0.0". RKE2's Canal makes no bridge (Calico's
// plug-in routes each pod through its own veth), so the host's only address on the pod network is the one
// flannel puts on its VXLAN device, the network address of the node's pod range; on a single node that
// range is the first one of the cluster range.
Result<std::string> canalHostAddress(std::string_view cidr);
// `distro` "k3s": cniHostAddress; any other: canalHostAddress.
Status setCNIEndpointAddress(Manifest& m, const std::string& clusterCIDR, const std::string& distro);

// 12 characters from a cryptographically secure source: 8 letters, 2 digits, 2 symbols, none twice.
Result<std::string> generatePassword();
// `password` empty: a generated one. Only a Secret still holding the stock password is changed.
Status setGrafanaPassword(Manifest& m, std::string password);
inline constexpr const char* kStockGrafanaPassword = "cHJvbS1vcGVyYXRvcg==";

void setLocalPathProvisionerPath(Manifest& m, const std::string& dataDir);

// Card in use: wires the capture engine to the card. No card: drops the device plug-in's DaemonSet.
void setupNapatechManifest(Manifest& m, bool useNapatech);

// Writes the running configuration's options into the data of the documents that already hold them:
// base64 in Secrets, as text elsewhere.
void persistOptions(Manifest& m, const std::map<std::string, std::string>& options);

}  // namespace sw
