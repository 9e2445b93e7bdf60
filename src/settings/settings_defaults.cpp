/*
 * Copies the schema's default values into the store, required keys first; a schema entry without a
 * value gets no default at all.
 */
#include "settings/settings_defaults.h"

#include "settings/settings_schema.h"

namespace sw {

void setRequiredDefaults(SettingsStore& s) {
  for (const auto& spec : settingsSchema()) {
    if (spec.required && spec.value) s.setDefault(spec.key, *spec.value);
  }
}

void setDefaults(SettingsStore& s) {
  setRequiredDefaults(s);
  for (const auto& spec : settingsSchema()) {
    if (!spec.required && spec.value) s.setDefault(spec.key, *spec.value);
  }
}

}  // namespace sw
