// The checks `sensor deploy` runs on the whole Sensor before anything else happens.
#pragma once

#include "base/error.h"
#include "model/records.h"

namespace sw {

// One line per failing field, in the form "Key: '<path>' Error:Field validation for '<field>' failed on the
// '<rule>' tag" ('oneof' for the named values, 'min'/'max' for ports outside 1-65535). The installer's own
// copy of the Kubernetes settings is checked a second time.
Status validateSensor(const Sensor& sensor);

}  // namespace sw
