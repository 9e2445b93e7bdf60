// Builds the process-wide Sensor, its installer and its API client from the settings store.
#pragma once

#include "base/error.h"
#include "model/records.h"
#include "settings/settings_store.h"

namespace sw {

// Fails (fatally) only when `sensor.kubernetes.allow_ports` cannot be decoded.
Result<Sensor> newSensor(const SettingsStore& store);

}  // namespace sw
