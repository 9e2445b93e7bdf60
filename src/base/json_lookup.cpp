/*
 * Walks object members one key at a time; the text and array look-ups share that walk and add a
 * type check and an empty default.
 */
#include "base/json_lookup.h"

namespace sw {

using nlohmann::json;

const json* jsonAt(const json& j, std::initializer_list<std::string_view> path) {
  const json* at = &j;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string jsonText(const json& j, std::initializer_list<std::string_view> path) {
  const json* v = jsonAt(j, path);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

// The result refers into `j` or to the shared static array, so `j` must outlive it.
const json& jsonArray(const json& j, std::initializer_list<std::string_view> path) {
  static const json empty = json::array();
  const json* v = jsonAt(j, path);
  return v != nullptr && v->is_array() ? *v : empty;
}

}  // namespace sw
