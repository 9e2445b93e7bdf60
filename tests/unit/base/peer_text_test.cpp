// What base offers for reading a peer's answers: the printable filter for its text and typed look-ups
// for its JSON.
#include <gtest/gtest.h>

#include "base/json_lookup.h"
#include "base/utf8.h"

namespace sw {
namespace {

using nlohmann::json;

TEST(Printable, ControlsAndBytesThatAreNoUTF8BecomeQuestionMarks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 1.2.3", "plain text 1.2.3"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // é € 😀
      {std::string("nul\0x", 5), "nul?x"},
      {"\x1b\x07\x08\x7f", "????"},
      {"\xc2\x85next line \xc2\xa0nbsp", "?next line \xc2\xa0nbsp"},  // U+0085 is C1, U+00A0 is not
      {"lone \x9b and \xff", "lone ? and ?"},
      {"overlong \xc0\x9b", "overlong ??"},
      {"overlong \xe0\x80\x9b and \xf0\x80\x80\x9b", "overlong ??? and ????"},  // ESC in three and four bytes
      {"surrogate \xed\xa0\x80, beyond \xf4\x90\x80\x80", "surrogate ???, beyond ????"},
      {"cut \xe2\x82", "cut ??"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

TEST(JSONLookup, MissingMembersAndWrongTypesReadAsAbsent) {
  const json doc = json::parse(R"({
    "kind": 5,
    "metadata": {"name": "p1", "labels": "not an object"},
    "items": {"0": "an object, not an array"},
    "status": {"conditions": [{"type": "Ready"}, 7, null]},
    "list": [1, 2]
  })");
  EXPECT_EQ(jsonText(doc, {"kind"}), "");  // a number
  EXPECT_EQ(jsonText(doc, {"metadata", "name"}), "p1");
  EXPECT_EQ(jsonText(doc, {"metadata", "labels", "app"}), "");  // a step through a string
  EXPECT_EQ(jsonText(doc, {"metadata", "missing"}), "");
  EXPECT_EQ(jsonText(doc, {"list", "0"}), "");  // an array is no object
  EXPECT_EQ(jsonText(doc, {}), "");             // the document itself is no string

  EXPECT_TRUE(jsonArray(doc, {"items"}).empty());
  EXPECT_TRUE(jsonArray(doc, {"nothing", "here"}).empty());
  EXPECT_TRUE(jsonArray(json(5), {"items"}).empty());
  EXPECT_EQ(jsonArray(doc, {"status", "conditions"}).size(), 3u);
  EXPECT_EQ(jsonArray(doc, {"list"}), json::array({1, 2}));

  EXPECT_EQ(jsonAt(doc, {"kind"}), &doc["kind"]);
  EXPECT_EQ(jsonAt(doc, {"metadata", "labels", "app"}), nullptr);
  EXPECT_EQ(jsonAt(json(), {"a"}), nullptr);
}

}  // namespace
}  // namespace sw
