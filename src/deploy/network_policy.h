// The host network policy: Calico objects that fence the management interface on RKE2.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// The four objects in order (DropIngress, AllowOutboundExternal, HostEndpoint, FailsafeInbound), keys
// in field order, for the interface and node; `allowPorts` follow the default SSH entry.
std::vector<nlohmann::ordered_json> templateNetworkPolicy(
    const std::string& interfaceName, const std::string& node,
    const std::vector<FelixConfigurationFailsafeInboundHostPorts>& allowPorts);
// The objects as one YAML stream, "---" between documents.
std::string renderNetworkPolicy(const std::vector<nlohmann::ordered_json>& docs);

Status setupNetworkPolicy(Sensor& s);

}  // namespace sw
