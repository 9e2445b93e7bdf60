// The checks `sensor deploy` runs on the whole Sensor before anything else happens.
#pragma once

#include "base/error.h"
#include "model/records.h"

namespace sw {

// One line per failing field, in the form "Key: '<path>' Error:Field validation for '<field>' failed on the
// 'oneof' tag". The installer's own copy of the Kubernetes settings is checked a second time.
Status validateSensor(const Sensor& sensor);

}  // namespace sw
