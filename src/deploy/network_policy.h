// The host network policy: Calico objects that fence the management interface on RKE2.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// The four objects in order (DropIngress, AllowOutboundExternal, HostEndpoint, FailsafeInbound), keys
// in field order, for the interface and node; `allowPorts` follow the default SSH entry, protocols in
// lower case. An empty interface name leaves out the HostEndpoint, which would match no interface.
std::vector<nlohmann::ordered_json> templateNetworkPolicy(
    const std::string& interfaceName, const std::string& node,
    const std::vector<FelixConfigurationFailsafeInboundHostPorts>& allowPorts);
// The objects as one YAML stream, "---" between documents.
std::string renderNetworkPolicy(const std::vector<nlohmann::ordered_json>& docs);

// Under RKE2, applies the objects for the management interface and the single node. Without a usable
// interface (none set, or absent from the host) it says at error level that the host is not fenced and
// applies them without the HostEndpoint; with one, it warns first about IPv6 addresses the fence leaves
// open and about an sshd on a port the fence closes.
Status setupNetworkPolicy(Sensor& s);

}  // namespace sw
