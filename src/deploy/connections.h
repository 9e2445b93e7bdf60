// The Sensor's optional connections to the outside: pairing with the management service, the
// Tailscale network, and the customer's CA bundle for the log forwarders.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace sw {

inline constexpr const char* kSensorAPIInClusterURL = "http://sensor-api-svc:8000/";
// The cloud instance-metadata service; a host without one fails fast rather than hanging the deploy.
inline constexpr const char* kInstanceMetadataURL = "http://169.254.169.254/latest/meta-data/instance-id";

// The connection manager's configuration: one item per line, every value a single-quoted YAML scalar.
std::string pairingConfigText(const Pairing& p);
// A random (version 4) UUID in its 36-character form.
Result<std::string> newUUID();
// The arguments of `tailscale up`: the key is passed as a file reference, never on the command line.
std::vector<std::string> tailscaleUpArgs(const std::string& authKeyPath, const std::string& instanceID);

Status setupPairing(Sensor& s);
Status setupTailscale(Sensor& s);
Status setupCABundle(Sensor& s);

}  // namespace sw
