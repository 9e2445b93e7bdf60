// Typed look-ups in JSON that a peer sent: a member that is missing, or of another type than asked for,
// reads as absent. nlohmann's own accessors throw on a wrong type (or worse, on a missing member of a const
// object); a peer chooses the types, so code that reads its answers uses these.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sw {

// The value at `path` (object members, one key per step); null when a step is no object or lacks the key.
const nlohmann::json* jsonAt(const nlohmann::json& j, std::initializer_list<std::string_view> path);
// The text at `path`; empty when absent or not a string.
std::string jsonText(const nlohmann::json& j, std::initializer_list<std::string_view> path);
// The array at `path`; an empty array when absent or not an array.
const nlohmann::json& jsonArray(const nlohmann::json& j, std::initializer_list<std::string_view> path);

}  // namespace sw
