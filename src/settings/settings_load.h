// The start-up settings load: defaults, the settings file, environment, deprecated keys, the refused runtime.
#pragma once

#include <string>

#include "base/error.h"
#include "model/records.h"
#include "settings/settings_store.h"

namespace sw {

inline constexpr const char* kSettingsDir = "/etc/sablewire/";
inline constexpr const char* kSettingsName = "sablewirectl.yaml";

// Fills `store` and assembles the Sensor. Every failure is fatal: nothing of a partial load is used.
Result<Sensor> loadSettings(const std::string& configFlag, SettingsStore& store);

// Carries the deprecated keys over to their successors, with their warnings.
void applyDeprecatedKeys(SettingsStore& store);

}  // namespace sw
