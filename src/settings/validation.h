// The checks `sensor deploy` runs on the whole Sensor before anything else happens.
#pragma once

#include "base/error.h"
#include "model/records.h"

namespace sw {

// One line per failing field, in the form "Key: '<path>' Error:Field validation for '<field>' failed on the
// '<rule>' tag" ('oneof' for the named values, 'min'/'max' for ports outside 1-65535). The installer's own
// copy of the Kubernetes settings is checked a second time. Then, once each, the settings that reach
// Calico: an `allow_ports` entry whose protocol is not tcp or udp or whose net is neither an address nor
// a CIDR, and a management interface name that is not a plain interface name (or, under RKE2 without
// `wait`, names no interface of this host), each a line naming the setting and what is wrong.
Status validateSensor(const Sensor& sensor);

}  // namespace sw
