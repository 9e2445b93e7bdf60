// What the fuzz targets share: a check that ends the run loudly, and tree equality that tells types apart.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_target.h"

namespace sw::fuzz {

// A broken invariant is a finding: abort so that libFuzzer keeps the input and the corpus test fails.
[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Same shape, same kind of value and same value. nlohmann's == holds 1 and 1.0 equal and NaN unequal to
// itself; a round trip must keep an integer an integer and may keep a NaN a NaN. Signed and unsigned
// integers count as one kind: the reader picks the kind by sign. With `numbersByValue` 1 and 1.0 are alike
// too, for writers with one kind of number (Go's JSON encoder).
inline bool sameTree(const nlohmann::json& a, const nlohmann::json& b, bool numbersByValue = false) {
  using nlohmann::json;
  if (a.is_number() && b.is_number()) {
    if (numbersByValue) return a == b;
    if (a.is_number_float() != b.is_number_float()) return false;
    if (!a.is_number_float()) return a == b;
    double x = a.get<double>(), y = b.get<double>();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameTree(a[i], b[i], numbersByValue)) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameTree(it.value(), *other, numbersByValue)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace sw::fuzz

#define SW_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::sw::fuzz::failed(#cond, __FILE__, __LINE__))
