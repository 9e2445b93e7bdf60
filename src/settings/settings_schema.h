// Every settings key the tool reads, with its type, default and meaning, and the deprecated keys: the one
// list that the defaults, the deprecation warnings and the settings reference are all made from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sw {

struct SettingSpec {
  std::string key;
  std::string type;                     // "text", "boolean", "integer", "list of text", "list of records"
  std::optional<nlohmann::json> value;  // the default; none: the key reads as empty when not given
  bool required = false;                // one of the five keys a fresh settings file holds
  std::string meaning;
};

struct DeprecatedSetting {
  std::string key;
  std::string replacedBy;  // empty: no longer used
  bool boolean = false;    // carried over as a boolean rather than as text
};

// In the order the reference lists them.
const std::vector<SettingSpec>& settingsSchema();
// In the order they are applied after the file is read.
const std::vector<DeprecatedSetting>& deprecatedSettings();

// The environment variable that overrides `key`: the key in upper case, dots kept.
std::string environmentName(const std::string& key);

// The settings reference (Markdown), as checked in at docs/settings.md.
std::string settingsReference();

}  // namespace sw
