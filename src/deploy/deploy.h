// The deploy sequence: bring the cluster up, apply the Sensor's manifests and configure it.
#pragma once

#include <string>

#include "base/error.h"
#include "model/records.h"

namespace sw {

Status Deploy(Sensor& sensor, const std::string& archive);

}  // namespace sw
