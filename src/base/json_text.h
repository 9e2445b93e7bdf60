// JSON text in the form the tool's peers and operators expect: Go's encoder escaping of <, > and &.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace sw {

// How deep arrays and objects may nest in anything read from outside (JSON and YAML alike). nlohmann's
// copy, comparison and dump recurse once per level, and so do our own walkers; real documents stay far
// below this, while the sanitizer build's larger frames still fit at this depth with room to spare.
inline constexpr size_t kMaxNestingDepth = 1000;

// Compact (indent < 0) or indented JSON; `<`, `>`, `&`, U+2028 and U+2029 escaped as \u003c and so on.
std::string toJSON(const nlohmann::json& j, int indent = -1);
std::string toJSON(const nlohmann::ordered_json& j, int indent = -1);

struct JSONReadOptions {
  // Fractional and exponent numbers become the text they were written as ("1234567.5" stays so), for
  // readers that hand values on as text.
  bool floatsAsText = false;
};

// Parses JSON text without exceptions. Errors carry only a position, never the text read (which may be a
// password): "json: syntax error at line L, column C", "json: line L, column C: exceeded max depth of N".
Result<nlohmann::json> parseJSON(std::string_view text, const JSONReadOptions& o = {});

// Compact JSON byte for byte as Go's encoding/json writes the same value, which is what kubectl sends:
// toJSON's escaping, invalid UTF-8 as \ufffd, and Go's number forms (whole floats without a fraction
// below 1e21, "1e+21" and "1e-7" beyond, "0.00001" between). Non-finite floats are written as null.
std::string toGoJSON(const nlohmann::json& j);
// Escapes <, > and & inside already encoded JSON text (they can only occur inside strings).
std::string htmlEscapeJSON(std::string_view text);

}  // namespace sw
