// Every settings key with its default, and the five that a fresh settings file must hold.
#pragma once

#include "settings/settings_store.h"

namespace sw {

// The five keys a site must fill in; the whole of what `init` writes without --all.
void setRequiredDefaults(SettingsStore& store);
// Every default (the required ones first).
void setDefaults(SettingsStore& store);

}  // namespace sw
