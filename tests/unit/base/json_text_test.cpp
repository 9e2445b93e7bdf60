// Reading JSON from outside: positions instead of quoted text in errors, a nesting limit before any walk.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/yaml.h"

namespace sw {
namespace {

std::string parseError(std::string_view text) {
  auto j = parseJSON(text);
  return j ? "" : j.error().message();
}

std::string nested(size_t depth, const char* open = "[", const char* close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonRead, ErrorsGiveLineAndColumnButNeverTheText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"password": hunter2-secret})", "json: syntax error at line 1, column 14"},
      {"{\n  \"password\": \"hunter2-secret\"\n  \"x\": 1}", "json: syntax error at line 3, column 5"},
      {"{\"password\": \"hunter2-secret", "json: syntax error at line 1, column 29"},
      {"", "json: syntax error at line 1, column 1"},
      {"{\"a\": 1} trailing-secret", "json: syntax error at line 1, column 12"},
  };
  for (const auto& c : cases) {
    std::string e = parseError(c.text);
    EXPECT_EQ(e, c.want) << c.text;
    EXPECT_EQ(e.find("hunter2"), std::string::npos);
    EXPECT_EQ(e.find("secret"), std::string::npos);
  }
}

TEST(JsonRead, NestingDeeperThanTheLimitIsRefusedBeforeATreeIsBuilt) {
  // A 200 KB answer of brackets once crashed the process in the recursive copy and dump.
  EXPECT_EQ(parseError(std::string(200000, '[')),
            fmt::format("json: line 1, column {}: exceeded max depth of {}", kMaxNestingDepth + 1,
                        kMaxNestingDepth));
  EXPECT_EQ(parseError(nested(kMaxNestingDepth + 1, "{\"k\":\n", "}")),
            fmt::format("json: line {}, column 1: exceeded max depth of {}", kMaxNestingDepth + 1,
                        kMaxNestingDepth));
  // Brackets inside strings are text, escaped quotes included.
  EXPECT_EQ(parseError(R"({"a": "[[[[\"[[[["})"), "");
  EXPECT_EQ(parseError("[\"" + std::string(5000, '[') + "\"]"), "");

  // At the limit a document is read, and every walk of it (copy, compare, dump, YAML out and back) holds.
  auto deep = parseJSON(nested(kMaxNestingDepth));
  ASSERT_TRUE(deep) << deep.error().message();
  nlohmann::json copy = *deep;
  EXPECT_EQ(copy, *deep);
  EXPECT_EQ(toJSON(copy), nested(kMaxNestingDepth));
  auto back = yaml::parseFirst(yaml::emit(copy));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, copy);
}

TEST(JsonRead, FloatsAsWrittenOnRequest) {
  auto typed = parseJSON(R"({"v": 1234567.5, "e": 1e3, "i": 12, "s": "x"})");
  auto asText = parseJSON(R"({"v": 1234567.5, "e": 1e3, "i": 12, "s": "x"})", JSONReadOptions{true});
  ASSERT_TRUE(typed && asText);
  EXPECT_TRUE((*typed)["v"].is_number_float());
  EXPECT_EQ((*asText)["v"], "1234567.5");
  EXPECT_EQ((*asText)["e"], "1e3");
  EXPECT_EQ((*asText)["i"], 12);
  EXPECT_EQ((*asText)["s"], "x");
}

}  // namespace
}  // namespace sw
