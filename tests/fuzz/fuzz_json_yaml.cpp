// JSON and YAML into each other. JSON read -> YAML written -> YAML read gives the same tree, and so do
// both JSON writers read back; a YAML configuration document -> the JSON body sent -> JSON read gives the
// tree again (the one change allowed: no JSON form for .nan/.inf, which must be refused).
#include <cmath>

#include "base/json_text.h"
#include "base/yaml.h"
#include "deploy/configuration_exchange.h"
#include "fuzz_support.h"

using namespace sw;
using nlohmann::json;

namespace {

bool hasNonFinite(const json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (hasNonFinite(v)) return true;
    }
  }
  return false;
}

void checkReadsBack(const json& doc, const std::string& text, bool numbersByValue = false) {
  auto again = parseJSON(text);
  if (!again) std::fprintf(stderr, "written: %s\nerror: %s\n", text.c_str(), again.error().message().c_str());
  SW_FUZZ_CHECK(again.has_value());
  if (!fuzz::sameTree(doc, *again, numbersByValue)) std::fprintf(stderr, "written: %s\n", text.c_str());
  SW_FUZZ_CHECK(fuzz::sameTree(doc, *again, numbersByValue));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  if (auto doc = parseJSON(text)) {
    std::string y = yaml::emit(*doc);
    auto back = yaml::parseFirst(y);
    if (!back) std::fprintf(stderr, "emitted:\n%s\nerror: %s\n", y.c_str(), back.error().message().c_str());
    SW_FUZZ_CHECK(back.has_value());
    if (!fuzz::sameTree(*doc, *back)) std::fprintf(stderr, "emitted:\n%s\n", y.c_str());
    SW_FUZZ_CHECK(fuzz::sameTree(*doc, *back));
    checkReadsBack(*doc, toJSON(*doc));
    checkReadsBack(*doc, toJSON(*doc, 2));
    // Go writes whole floats without a fraction: they read back as integers of the same value.
    checkReadsBack(*doc, toGoJSON(*doc), true);
  }
  if (auto doc = yaml::parseFirst(text)) {
    auto body = configurationJSON(*doc);
    SW_FUZZ_CHECK(body.has_value() != hasNonFinite(*doc));
    if (body) checkReadsBack(*doc, *body);
  }
  return 0;
}
