// JSON text in the form the tool's peers and operators expect: Go's encoder escaping of <, > and &.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sw {

// Compact (indent < 0) or indented JSON; `<`, `>`, `&`, U+2028 and U+2029 escaped as \u003c and so on.
std::string toJSON(const nlohmann::json& j, int indent = -1);
std::string toJSON(const nlohmann::ordered_json& j, int indent = -1);
// Parses JSON text; the error text is the parser's, without exceptions.
Result<nlohmann::json> parseJSON(std::string_view text);
// Escapes <, > and & inside already encoded JSON text (they can only occur inside strings).
std::string htmlEscapeJSON(std::string_view text);

}  // namespace sw
