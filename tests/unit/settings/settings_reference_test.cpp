#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "settings/settings_defaults.h"
#include "settings/settings_schema.h"
#include "test_paths.h"

namespace sw {
namespace {

// The checked-in reference is the generated one: a key added to the schema without regenerating it
// (build/sw_docgen settings > docs/settings.md) fails here.
TEST(SettingsReference, CheckedInCopyIsTheGeneratedText) {
  std::ifstream f(std::string(SW_SOURCE_DIR) + "/docs/settings.md");
  ASSERT_TRUE(f.good()) << "docs/settings.md is missing";
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), settingsReference())
      << "regenerate with: build/sw_docgen settings > docs/settings.md";
}

// Every key the reference lists with a default is a default the loader stores, and no other.
TEST(SettingsReference, ListsExactlyTheDefaultsTheLoaderStores) {
  SettingsStore all;
  setDefaults(all);
  size_t withDefault = 0;
  for (const auto& s : settingsSchema()) {
    auto got = all.get(s.key);
    EXPECT_EQ(got.has_value(), s.value.has_value()) << s.key;
    if (got && s.value) {
      EXPECT_EQ(*got, *s.value) << s.key;
    }
    withDefault += s.value.has_value();
  }
  std::function<size_t(const nlohmann::json&)> leaves = [&](const nlohmann::json& j) -> size_t {
    if (!j.is_object()) return 1;
    size_t n = 0;
    for (const auto& [k, v] : j.items()) n += leaves(v);
    return n;
  };
  EXPECT_EQ(leaves(all.allSettings()), withDefault);

  SettingsStore required;
  setRequiredDefaults(required);
  EXPECT_EQ(leaves(required.allSettings()), 5u);
  std::string text = settingsReference();
  for (const char* line : {"| `sensor.api.password` (required) | text | empty | `SENSOR.API.PASSWORD` |",
                           "| `sensor.kubernetes.cluster_dns` | text | none (reads as empty) |",
                           "| `sensor.bootstrap.mode` | nothing: no longer used, safe to remove |",
                           "| `sensor.install_k3s` | `sensor.kubernetes.install` |"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sw
