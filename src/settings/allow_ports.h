// Decoding of `sensor.kubernetes.allow_ports` into host-port records.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// A list of mappings with `protocol`, `port` and `net` (any case; other keys ignored); a single mapping
// counts as a list of one; a port may be a text holding a number.
Result<std::vector<FelixConfigurationFailsafeInboundHostPorts>> decodeAllowPorts(const nlohmann::json& value);

}  // namespace sw
