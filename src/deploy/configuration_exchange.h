// Moving the Sensor's run-time configuration through its API: read, write, initial post, soft-sensor files.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// Limits on what an operator hands in: a configuration document for `configuration put` (file or standard
// input) and a soft-sensor file. Both are flat lists of options; these leave room for very large ones.
inline constexpr uint64_t kConfigurationDocumentMaxBytes = 16 << 20;
inline constexpr uint64_t kSoftSensorFileMaxBytes = 16 << 20;

// The configuration text as the Sensor API returns it (a JSON object of option names to texts), unparsed.
Result<std::string> GetConfiguration(Sensor& sensor);

// The JSON body for a configuration document read from YAML. YAML's .nan and .inf have no JSON form (the
// encoder would write null, changing the option); they fail with the path of the option instead.
Result<std::string> configurationJSON(const nlohmann::json& doc);

// The options an upgrade carries into the manifest, from the configuration text the Sensor API returned:
// a text as it is, a number or boolean as its JSON text; any other value is skipped with a warning naming
// its key, and never costs the other options. Only a text that is no JSON object fails.
Result<std::map<std::string, std::string>> carriedOptions(std::string_view configText);

// Posts `body` as the configuration; writes "success" and a line break to `out` once the post succeeded.
Status PutConfiguration(Sensor& sensor, const std::string& body, std::ostream& out = std::cout);

// Posts the empty object, which starts the hydration of the Sensor's configuration files.
Status handleConfig(Sensor& sensor, const std::string& token);

// Pushes the Sensor's soft-sensor options, with the dry-run or skip-incompatible query option.
Status handleSoftSensorConfig(Sensor& sensor);

// Soft-sensor file: one "Name::option value" per line, `#` in the first column for comments. The name runs
// to the last "::" plus the rest of that word (leading blanks kept); the value is what follows the blanks
// after it, trailing white space and carriage returns kept. Later lines replace earlier ones.
Result<std::map<std::string, std::string>> ConvertSoftSensorConfigFile(std::string_view text);

}  // namespace sw
