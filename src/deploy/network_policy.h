// The host network policy: Calico objects that fence the management interface on RKE2.
#pragma once

#include "base/error.h"
#include "model/records.h"

namespace sw {

Status setupNetworkPolicy(Sensor& s);

}  // namespace sw
