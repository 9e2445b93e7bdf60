// Scalar typing as kubectl and the API server read manifests: go-yaml v2's YAML 1.1 resolver
// followed by the JSON step of sigs.k8s.io/yaml. Internal to the YAML adapter.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sw::yaml::go {

// A scalar as go-yaml v2 resolves it into an interface{} value.
struct Value {
  enum Kind { Null, Bool, Int, Uint, Float, Text, Invalid } kind = Text;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// A plain scalar (no quotes, no tag).
Value resolvePlain(std::string_view s);

// A scalar with an explicit tag (quoted or not). Invalid when the tag refuses the text;
// unknown tags read as text. !!binary is resolved by the caller (it changes the text).
Value resolveTagged(std::string_view tag, std::string_view s);

// The JSON value kubectl sends for it: numbers beyond int64 and whole floats within it
// come out as they do after a round through Go's JSON encoder and apimachinery's number
// decoding (floats and integers respectively). Non-finite floats stay non-finite: JSON has
// no form for them and the reader refuses them.
nlohmann::json toJSON(const Value& v, std::string_view text);

// A mapping key as sigs.k8s.io/yaml writes it back as text: booleans "true"/"false",
// integers in decimal, floats as Go's %g of the float32 value. Empty for keys it refuses
// (null, integers beyond int64).
std::optional<std::string> keyText(const Value& v, std::string_view text);

}  // namespace sw::yaml::go
