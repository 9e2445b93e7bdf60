/*
 * Pins down how YAML text becomes nlohmann json and how json is written back as YAML. The reading
 * tests go through parseFirst, parseAll and parseEach, under the default schema and the Kubernetes
 * one, and compare values, json types and error texts. The writing tests compare emit and emitAll
 * with literal text and then read much of that output back, which holds reader and writer to each
 * other. The small helpers at the top carry many of these checks. The tests share no mutable
 * state, and the random ones use fixed seeds.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/json_text.h"

using nlohmann::json;
using nlohmann::ordered_json;
namespace yaml = sw::yaml;

namespace {

// Differs from the default options in the schema alone. Calls without options read yes as text and
// 0644 as 644; with these options the same words give true and 420.
const yaml::ReadOptions kube{.schema = yaml::Schema::Kubernetes};

// Reads the first document under the default options. A failure is recorded but does not stop the
// test: the caller gets a null json, and indexing that by key yields null instead of throwing.
json first(std::string_view text) {
  auto r = yaml::parseFirst(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message());
  return r ? *r : json();
}

// Goes through parseAll, not parseFirst, because an error in a later document must count too:
// parseFirst would stop before the bad alias in "a: &a 1\n---\nb: *a\n". If the text reads without
// an error, that is recorded as a failure and the result is empty.
std::string parseError(std::string_view text) {
  auto r = yaml::parseAll(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "" : r.error().message();
}

// Same value and same json type (json's == treats 1 and 1.0 alike).
void expectSame(const json& want, const json& got, const std::string& what) {
  EXPECT_EQ(want.type(), got.type()) << what << ": " << got.dump();
  // NaN is not equal to itself, so EXPECT_EQ would fail on two NaN values; both sides are tested
  // with isnan instead. The type is asked for first because get<double> throws on a json string.
  if (want.is_number_float() && std::isnan(want.get<double>())) {
    EXPECT_TRUE(got.is_number_float() && std::isnan(got.get<double>())) << what;
  } else {
    EXPECT_EQ(want, got) << what;
  }
}

}  // namespace

TEST(YamlRead, ScalarTyping) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;  // the value of key v
    json want;
  };
  // Under the default schema yes, on and y stay text, a leading zero does not mean octal (007 is
  // 7, octal needs 0o), and 0b or an underscore leaves the value a string. Whole numbers stay
  // exact up to 2^64-1; beyond that, or below the int64 range, they turn into doubles. Quotes, a
  // block scalar, !!str or a lone ! make the value text, while an unknown tag such as !custom
  // leaves the usual typing in place.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"FALSE", false},
      {"yes", "yes"},
      {"no", "no"},
      {"on", "on"},
      {"off", "off"},
      {"y", "y"},
      {"0", 0},
      {"-12", -12},
      {"+12", 12},
      {"007", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b11", "0b11"},
      {"-0x1F", "-0x1F"},
      {"1_000", "1_000"},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9223372036854775808ULL},
      {"-9223372036854775809", -9223372036854775809.0},
      {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFULL},
      {"99999999999999999999", 1e20},
      {"1.5", 1.5},
      {"-1.", -1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"+1.5E-2", 0.015},
      {"1e999", inf},
      {".inf", inf},
      {"-.Inf", -inf},
      {"+.INF", inf},
      {".nan", NAN},
      {".NaN", NAN},
      {"-.nan", "-.nan"},
      {"1.2.3", "1.2.3"},
      {"1e", "1e"},
      {"12:30", "12:30"},
      {"2024-01-02", "2024-01-02"},
      {"0x", "0x"},
      {"+", "+"},
      {"-x", "-x"},
      {".", "."},
      {"hello world", "hello world"},
      {"\"80\"", "80"},
      {"'true'", "true"},
      {"\"\"", ""},
      {"'~'", "~"},
      {"\"1.5\"", "1.5"},
      {"|-\n  42", "42"},
      {">-\n  null", "null"},
      {"!!str 80", "80"},
      {"!!str", ""},
      {"! 12", "12"},
      {"!!int \"12\"", 12},
      {"!!int 0x10", 16},
      {"!!float 1", 1.0},
      {"!!float \"2.5\"", 2.5},
      {"!!bool \"true\"", true},
      {"!!null ~", nullptr},
      {"!custom 12", 12},
      {"!custom \"12\"", "12"},
      {"!!binary aGk=", "aGk="},
  };
  for (const auto& c : cases) {
    std::string text = std::string("v: ") + c.text + "\n";
    expectSame(c.want, first(text)["v"], text);
    // typePlain is the plain-scalar rule alone.
    if (std::string_view(c.text).find_first_of("\"'|>!") == std::string_view::npos) {
      // Rows with a quote, a bar, > or ! are left out, because there the parser decides before
      // plain typing is asked. Given 'true' with its quotes, typePlain would see the quotes as
      // part of the text.
      expectSame(c.want, yaml::typePlain(c.text), c.text);
    }
  }
}

// A tag is a demand, not a hint: if the text does not fit, reading fails instead of falling back
// to a string. yes is refused under !!bool here because it is no boolean in the default schema;
// the Kubernetes schema accepts it.
TEST(YamlRead, TagThatRefusesItsValueIsAnError) {
  for (const char* text : {"v: !!int abc", "v: !!int 1.5", "v: !!bool yes", "v: !!float x", "v: !!null 0"}) {
    EXPECT_NE(parseError(text).find("yaml: line 1: cannot read"), std::string::npos) << text;
  }
}

// What kubectl 1.20 sends for each plain scalar (checked with `kubectl label --local -o json`).
TEST(YamlRead, KubernetesScalarTyping) {
  const double u64 = 18446744073709551616.0;  // 2^64, the nearest double to 2^64-1 too
  struct Case {
    const char* text;
    json want;
  };
  // A leading zero means octal here: 0644 is 6*64 + 4*8 + 4 = 420. 08 is no octal number, so it is
  // read as a float and, being whole, arrives as the integer 8. In the same way 1e3 arrives as
  // 1000, but 1e21 is past the integer range and stays a float. A float too large for a double
  // remains text (1e400), where the default schema gives infinity, and one too small becomes 0.
  const std::vector<Case> cases = {
      // YAML 1.1 words, only in the spellings go-yaml lists
      {"", nullptr},
      {"~", nullptr},
      {"Null", nullptr},
      {"nULL", "nULL"},
      {"TRUE", true},
      {"tRUE", "tRUE"},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"yEs", "yEs"},
      {"No", false},
      {"on", true},
      {"ON", true},
      {"Off", false},
      {"y", true},
      {"N", false},
      // integers as strconv.ParseInt(s, 0, 64) reads them, `_` removed first
      {"0", 0},
      {"+12", 12},
      {"0644", 420},
      {"-0644", -420},
      {"007", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x1F", -31},
      {"+0x1F", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"-0b11", -3},
      {"0b102", "0b102"},
      {"1_000", 1000},
      {"1__0", 10},
      {"+_1", 1},
      {"_1", "_1"},
      {"0x_1F", 31},
      {"0x", "0x"},
      {"0b", "0b"},
      // past int64: floats once they have been through JSON; past uint64 too, unless hex
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"18446744073709551615", u64},
      {"0xFFFFFFFFFFFFFFFF", u64},
      {"01777777777777777777777", u64},
      {"99999999999999999999", 1e20},
      {"123456789012345678901234567890", 1.2345678901234568e+29},
      {"0x10000000000000000", "0x10000000000000000"},
      // floats; whole ones arrive as integers
      {"08", 8},
      {"09.5", 9.5},
      {"1.5", 1.5},
      {"1_000.5", 1000.5},
      {"-1.", -1},
      {"1.0", 1},
      {"-0.0", 0},
      {"1e3", 1000},
      {"1E+3", 1000},
      {".5", 0.5},
      {".5_0", 0.5},
      {"._5", "._5"},
      {"+.5", 0.5},
      {"-.5", -0.5},
      {"+1.5E-2", 0.015},
      {"0.00001", 1e-5},
      {"1e21", 1e21},
      {"1.5e300", 1.5e300},
      {"1e-400", 0},
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"1e", "1e"},
      {".e5", ".e5"},
      {"-.nan", "-.nan"},
      {".Nan", ".Nan"},
      {"inf", "inf"},
      // no base 60, timestamps stay text
      {"12:30", "12:30"},
      {"190:20:30", "190:20:30"},
      {"2024-01-02", "2024-01-02"},
      {"2024-01-02T10:20:30Z", "2024-01-02T10:20:30Z"},
      {"1.2.3", "1.2.3"},
      {"+", "+"},
      {"-x", "-x"},
      {".", "."},
      {"<<", "<<"},
      {"=", "="},
  };
  for (const auto& c : cases) {
    std::string text = std::string("v: ") + c.text + "\n";
    auto got = yaml::parseFirst(text, kube);
    // The streamed error is evaluated only when the assertion fails, which is also the only time
    // there is an error to read.
    ASSERT_TRUE(got) << text << got.error().message();
    expectSame(c.want, (*got)["v"], text);
    // No filter is needed as in ScalarTyping, since no row here holds a quote, a tag or a block
    // indicator. Parser and typePlain must agree on the whole table.
    expectSame(c.want, yaml::typePlain(c.text, yaml::Schema::Kubernetes), c.text);
  }
}

// Json keys are strings, so under this schema a plain key is typed first and its value then turned
// back into text: yes becomes "true" and 0644 becomes "420". A quoted key skips the typing, which
// is why "no" stays "no" while the plain n becomes "false".
TEST(YamlRead, KubernetesQuotedTaggedAndKeys) {
  auto doc = yaml::parseFirst(
      "a: !!str 80\nb: !!int \"12\"\nc: !!float 1\nd: !!bool \"yes\"\ne: !!null ~\nf: !custom 12\n"
      "g: !!binary aGk=\nh: !!timestamp 2024-01-02\ni: !!int 0644\nj: ! 12\nk: !!float \"2.5\"\n"
      "l: \"80\"\nm: 'true'\nt: |-\n  42\nu: >-\n  null\nw: \"0644\"\n"
      "keys: {yes: a, 0644: b, 1.5: c, 1e3: d, 1234567.0: e, 0.1: f, .inf: g, -0.0: i, 0.000012345: j,\n"
      "       \"no\": k, 1e21: l, 99999999999999999999: m, 16777217.0: o, n: p, '0x10': q}\n",
      kube);
  ASSERT_TRUE(doc) << doc.error().message();
  // Float keys come out with the digits of single precision: 16777217.0 is 2^24 + 1, which a
  // 32-bit float cannot hold, so the key reads 1.6777216e+07. Large and very small ones take the
  // exponent form, such as 1.2345e-05 for 0.000012345. Values differ from keys here: !!binary is
  // decoded, so aGk= arrives as "hi", while the default schema keeps it as written.
  json want = {{"a", "80"},
               {"b", 12},
               {"c", 1},
               {"d", true},
               {"e", nullptr},
               {"f", "12"},
               {"g", "hi"},
               {"h", "2024-01-02"},
               {"i", 420},
               {"j", "12"},
               {"k", 2.5},
               {"l", "80"},
               {"m", "true"},
               {"t", "42"},
               {"u", "null"},
               {"w", "0644"},
               {"keys",
                {{"true", "a"},
                 {"420", "b"},
                 {"1.5", "c"},
                 {"1000", "d"},
                 {"1.234567e+06", "e"},
                 {"0.1", "f"},
                 {".inf", "g"},
                 {"-0", "i"},
                 {"1.2345e-05", "j"},
                 {"no", "k"},
                 {"1e+21", "l"},
                 {"1e+20", "m"},
                 {"1.6777216e+07", "o"},
                 {"false", "p"},
                 {"0x10", "q"}}}};
  // Comparing the dumps also tells number types apart, which json's == does not: an integer prints
  // as 1, a double as 1.0.
  EXPECT_EQ(want.dump(), doc->dump());

  // Refused as kubectl refuses them: no JSON form, keys without a text, tags their text does not fit.
  struct Bad {
    const char* text;
    const char* error;
  };
  // Keys and values have different limits. .inf is accepted as a key above but refused as a value,
  // and 18446744073709551615 is refused as a key though KubernetesScalarTyping reads it as a
  // value. Under !!float the same digits fail again.
  const std::vector<Bad> bad = {
      {"a: 1\nv: .inf\n", "yaml: line 2: json: unsupported value: +Inf"},
      {"v: -.Inf\n", "yaml: line 1: json: unsupported value: -Inf"},
      {"v: [.nan]\n", "yaml: line 1: json: unsupported value: NaN"},
      {"v: !!float .inf\n", "yaml: line 1: json: unsupported value: +Inf"},
      {"~: 1\n", "yaml: line 1: unsupported map key (null, or an integer past int64)"},
      {"18446744073709551615: 1\n", "yaml: line 1: unsupported map key (null, or an integer past int64)"},
      {"v: !!null 0\n", "yaml: line 1: cannot read the value as !!null"},
      {"v: !!int abc\n", "yaml: line 1: cannot read the value as !!int"},
      {"v: !!int 1.5\n", "yaml: line 1: cannot read the value as !!int"},
      {"v: !!bool x\n", "yaml: line 1: cannot read the value as !!bool"},
      {"v: !!timestamp x\n", "yaml: line 1: cannot read the value as !!timestamp"},
      {"v: !!float 18446744073709551615\n", "yaml: line 1: cannot read the value as !!float"},
      {"v: !!binary a\n", "yaml: line 1: !!binary value contains invalid base64 data"},
  };
  for (const auto& b : bad) {
    // parseError takes no options and would read these under the default schema, so parseAll is
    // called directly.
    auto r = yaml::parseAll(b.text, kube);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(b.error, r.error().message()) << b.text;
  }
  // The core schema keeps all of these as it always did.
  EXPECT_EQ(json({{"v", "yes"}, {"o", 644}}), first("v: yes\no: 0644\n"));
}

TEST(YamlRead, KubernetesAnchorsAndMultiLineText) {
  // Anchored values are typed like others, and an alias or merge brings in the typed result: 0644
  // arrives in x as 420, and 0x10 arrives in copy as 16 and as the key "16". Block text is left
  // alone, so its 0644 and yes stay as written.
  auto doc = yaml::parseFirst(
      "base: &b {mode: 0644, on: yes}\nx:\n  <<: *b\n  extra: &e 0x10\ncopy: *e\n*e : z\ny: n\n"
      "text: |\n  line one\n  {{ $labels.namespace }}: 0644\n\n  yes\n",
      kube);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(json({{"mode", 420}, {"true", true}, {"extra", 16}}), (*doc)["x"]);
  EXPECT_EQ(16, (*doc)["copy"]);
  EXPECT_EQ("z", (*doc)["16"]);
  EXPECT_EQ(false, (*doc)["true"]);  // `y: n` is true: false to kubectl
  EXPECT_EQ("line one\n{{ $labels.namespace }}: 0644\n\nyes\n", (*doc)["text"]);
}

TEST(YamlRead, Documents) {
  struct Case {
    const char* text;
    std::vector<json> want;
  };
  // Empty input or a comment alone holds no document, but a bare --- starts one whose value is
  // null. So a: 1, two markers in a row and b: 2 make three documents, with null in the middle.
  const std::vector<Case> cases = {
      {"", {}},
      {"# only a comment\n", {}},
      {"---\n", {nullptr}},
      {"~\n", {nullptr}},
      {"a: 1\n---\n---\nb: 2\n", {{{"a", 1}}, nullptr, {{"b", 2}}}},
      {"--- 1\n--- \"x\"\n...\n---\n- a\n", {1, "x", {"a"}}},
      {"{\"a\": [1, 2.5, \"3\", true, null]}", {{{"a", {1, 2.5, "3", true, nullptr}}}}},
  };
  for (const auto& c : cases) {
    auto r = yaml::parseAll(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(c.want, *r) << c.text;
  }
  // An empty stream is a success for parseFirst, with null as its value. The comparison alone
  // would not show this, because first also returns null after a failure; the check inside first
  // does.
  EXPECT_EQ(json(), first(""));
  EXPECT_EQ(json({{"a", 1}}), first("a: 1\n---\n: bad: [\n"));  // later documents are not read
}

TEST(YamlRead, ParseEachStopsEarlyAndDeliversDocumentsBeforeAnError) {
  std::vector<json> seen;
  auto st = yaml::parseEach("a: 1\n---\nb: 2\n---\nc: 3\n", [&](json&& d) {
    seen.push_back(std::move(d));
    // After the first document the size is 1 and the callback asks for more; after the second it
    // is 2 and the callback returns false. Reading then ends without an error, and c: 3 is not
    // delivered.
    return seen.size() < 2;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(2u, seen.size());

  seen.clear();
  st = yaml::parseEach("a: 1\n---\nb: 2\n---\nc: [1\nd: 4\n", [&](json&& d) {
    seen.push_back(std::move(d));
    return true;
  });
  ASSERT_FALSE(st.has_value());
  // Both finished documents were handed over before the third one failed. A caller that needs all
  // or nothing must therefore hold back its effects until parseEach has returned success.
  EXPECT_EQ((std::vector<json>{{{"a", 1}}, {{"b", 2}}}), seen);
  EXPECT_EQ("yaml: line 6: did not find expected ',' or ']'", st.error().message());
}

TEST(YamlRead, MappingKeys) {
  EXPECT_EQ(json({{"a", 2}}), first("a: 1\na: 2\n"));  // last wins
  // In the default schema a key keeps its text as written: 1.50 is not shortened to 1.5, and ~ is
  // the key "~", not null. The Kubernetes schema types the key first and refuses ~.
  EXPECT_EQ(json({{"80", "x"}, {"true", 1}, {"1.50", 2}, {"~", 3}, {"", 4}, {"k", 5}}),
            first("80: x\ntrue: 1\n1.50: 2\n~: 3\n\"\": 4\n\"k\": 5\n"));
  EXPECT_EQ(json({{"x", {{"1", 2}}}}), first("x: {1: 2}\n"));
  // A sequence or mapping has no text that could serve as a json key. An alias is judged by what
  // it stands for: *x means [1] and fails, while *n in the next test means a scalar and is
  // accepted.
  for (const char* text : {"[a]: 1\n", "{a: 1}: 2\n", "? - a\n: 1\n", "a: &x [1]\n*x : 2\n"}) {
    EXPECT_NE(parseError(text).find("mapping key must be a scalar"), std::string::npos) << text;
  }
}

TEST(YamlRead, AnchorsAliasesAndMerges) {
  const char* text = R"(
base: &base {a: 1, b: 2, c: {deep: true}}
more: &more {b: 20, d: 4}
list: &list [x, y]
name: &n hello
copy: *base
items: [*n, *list]
*n : key from alias
merged:
  <<: *base
  a: 10
later:
  a: 10
  <<: [*more, *base]
literal: {"<<": 1}
)";
  json d = first(text);
  EXPECT_EQ(d["base"], d["copy"]);
  EXPECT_EQ(json({"hello", {"x", "y"}}), d["items"]);
  EXPECT_EQ("key from alias", d["hello"]);
  EXPECT_EQ(json({{"a", 10}, {"b", 2}, {"c", {{"deep", true}}}}), d["merged"]);
  // A key written in the mapping beats a merged one even when << comes after it, so a is 10. Among
  // several merged mappings the earlier one wins: b is 20 from more, not 2 from base, and c comes
  // from base because more has none.
  EXPECT_EQ(json({{"a", 10}, {"b", 20}, {"c", {{"deep", true}}}, {"d", 4}}), d["later"]);
  EXPECT_EQ(json({{"<<", 1}}), d["literal"]);  // a quoted << is an ordinary key

  EXPECT_EQ("yaml: line 2: unknown anchor referenced", parseError("a: 1\nb: *nope\n"));
  // The alias stands inside the very node it names. That anchor still counts as unknown there, so
  // a value cannot contain itself.
  EXPECT_EQ("yaml: line 1: unknown anchor referenced", parseError("&a [*a]\n"));
  // Anchors end with their document: a is defined before the --- and unknown after it.
  EXPECT_NE(parseError("a: &a 1\n---\nb: *a\n").find("unknown anchor"), std::string::npos);
  EXPECT_NE(parseError("x: 1\nm:\n  <<: 3\n").find("map merge requires map"), std::string::npos);
}

TEST(YamlRead, ErrorsCarryLineAndProblem) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"a: b\nc: d\nkey: x: y\n", "yaml: line 3: mapping values are not allowed in this context"},
      {"a:\n  - b\n  c: d\n", "yaml: line 3: did not find expected '-' indicator"},
      {"a: \"unterminated\n", "yaml: line 2: found unexpected end of stream"},
      {"a: 1\n\tb: 2\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a: 1\nb: \x01\n", "yaml: line 2: control characters are not allowed"},
      {"a: \xff\xfe\xfd\n", "yaml: line 1: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, parseError(c.text)) << c.text;
}

TEST(YamlRead, ErrorsNeverQuoteTheTextRead) {
  // A password that YAML takes for something else: the error says where, not what.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"api:\n  password: *hunter2-secret\n", "yaml: line 2: unknown anchor referenced"},
      {"api:\n  password: !!int hunter2-secret\n", "yaml: line 2: cannot read the value as !!int"},
      {"api:\n  password: !!bool hunter2-secret\n", "yaml: line 2: cannot read the value as !!bool"},
  };
  // The whole message is compared, not a part of it, so text added after the tag or anchor wording
  // would fail the test.
  for (const auto& c : cases) EXPECT_EQ(c.want, parseError(c.text)) << c.text;
}

TEST(YamlRead, PlainScalarsAsTextKeepWhatWasWritten) {
  // The true is set by position and relies on this option being the first member of ReadOptions.
  // With it 0x1F is not turned into 31, nor true into a boolean, but ~ is still null.
  auto r = yaml::parseFirst("f: 1234567.5\ni: 0x1F\ne: 1e3\nb: true\nn: ~\nq: '7'\nl: [1.50, x]\n",
                            yaml::ReadOptions{true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, json::parse(R"({"f": "1234567.5", "i": "0x1F", "e": "1e3", "b": "true", "n": null, "q": "7",
                                "l": ["1.50", "x"]})"));
}

TEST(YamlRead, HostileInputIsRefusedNotFatal) {
  const std::string tooDeep = fmt::format("exceeded max depth of {}", sw::kMaxNestingDepth);
  std::string deep(20000, '[');
  // The brackets are never closed, so the depth error must come before the reader finds the end of
  // the input; otherwise a syntax error would be reported.
  EXPECT_EQ("yaml: line 1: " + tooDeep, parseError(deep));
  std::string deepBlock;
  // Block sequences nest on a single line too: each "- " opens one more level, here one past the
  // limit.
  for (size_t i = 0; i < sw::kMaxNestingDepth + 1; ++i) deepBlock += "- ";
  EXPECT_NE(parseError(deepBlock + "x\n").find(tooDeep), std::string::npos);
  // An alias stands for its whole value: nesting an anchor of half the limit in itself twice exceeds it.
  std::string half(sw::kMaxNestingDepth / 2, '[');
  std::string halfClose(sw::kMaxNestingDepth / 2, ']');
  std::string viaAlias = "a: &a " + half + "1" + halfClose + "\nb: " + half + "*a" + halfClose + "\n";
  // The outer mapping is a level as well. Half the limit in brackets plus half through the alias
  // therefore goes one level too far, and dropping a single bracket, as fits does below, is enough
  // to be accepted.
  EXPECT_EQ("yaml: line 2: " + tooDeep, parseError(viaAlias));
  std::string viaMerge =
      "a: &a " + half + "1" + halfClose + "\nb: " + half + "{<<: {k: *a}}" + halfClose + "\n";
  // Depth is counted for merged content too: k carries the deep value into a mapping that already
  // stands at half the limit.
  EXPECT_EQ("yaml: line 2: " + tooDeep, parseError(viaMerge));
  // Just within the limit the same shape reads, and its deepest copy still walks.
  std::string fits =
      "a: &a " + half + "1" + halfClose + "\nb: " + half.substr(1) + "*a" + halfClose.substr(1) + "\n";
  json d = first(fits);
  // Json knows no aliases, so d holds a full copy and emit has to write out and walk all its
  // levels. If reading back fails, value_or supplies null, which differs from d and fails the
  // check.
  EXPECT_EQ(yaml::parseFirst(yaml::emit(d)).value_or(json()), d);

  // Every level lists the one before it ten times: a holds 10 items, b stands for 100, and k, the
  // eleventh, for 10^11. So small a text must be refused before it is expanded in memory.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string alias = std::string("*") + static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [" + alias;
    // One alias is already in the list, so nine more make ten.
    for (int i = 0; i < 9; ++i) laughs += ", " + alias;
    laughs += "]\n";
  }
  EXPECT_NE(parseError(laughs).find("excessive aliasing"), std::string::npos);

  // Random bytes and every truncation of a rich document: any answer is fine, no crash.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string junk(rng() % 200, '\0');
    // Characters with a meaning in YAML, plus two bytes that cannot begin a UTF-8 sequence. The
    // sizeof below also counts the closing NUL, hence the minus one.
    static const char kAlphabet[] = "ab: -[]{}&*!|>'\"#\n \t,?%@\x80\xff";
    for (auto& ch : junk) ch = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    (void)yaml::parseAll(junk);
  }
  const std::string rich =
      "a: &x {b: [1, 'q', \"r\\n\"], c: |\n  t\n}\n<<: *x\nd:\n- !!str 1\n- ? k\n  : v\n";
  // The bound is inclusive, so the empty text and the uncut document are both tried.
  for (size_t n = 0; n <= rich.size(); ++n) (void)yaml::parseAll(rich.substr(0, n));
}

// ---- writing ----

TEST(YamlEmit, Layout) {
  // In nlohmann json a braced list becomes an object only if every element is a pair that starts
  // with a string. {"x", "z"} is therefore an array of two strings. Objects keep their keys
  // sorted, which is why the expected texts start with empty, not sensor.
  json doc = {
      {"sensor", {{"kubelet_args", {"a=1", "b=2"}}, {"name", "x"}}},
      {"items",
       {{{"name", "a"}, {"args", {"--x", "--y"}}, {"meta", {{"k", "v"}}}}, {"x", "z"}, json::array()}},
      {"empty", json::object()},
      {"nested", {{1, 2}, json::object()}}};
  struct Case {
    yaml::EmitOptions opts;
    const char* want;
  };
  // Keys after a dash line up two columns to its right, whatever the indent. With the default step
  // of 4 the dash is at column 4, args at 6, and the list below args at 8, the next multiple of 4,
  // not at 10. Without indentSequences a dash stands in the same column as its parent key.
  const std::vector<Case> cases = {
      {{},
       "empty: {}\n"
       "items:\n"
       "    - args:\n"
       "        - --x\n"
       "        - --y\n"
       "      meta:\n"
       "        k: v\n"
       "      name: a\n"
       "    - - x\n"
       "      - z\n"
       "    - []\n"
       "nested:\n"
       "    - - 1\n"
       "      - 2\n"
       "    - {}\n"
       "sensor:\n"
       "    kubelet_args:\n"
       "        - a=1\n"
       "        - b=2\n"
       "    name: x\n"},
      {{.indent = 2},
       "empty: {}\n"
       "items:\n"
       "  - args:\n"
       "      - --x\n"
       "      - --y\n"
       "    meta:\n"
       "      k: v\n"
       "    name: a\n"
       "  - - x\n"
       "    - z\n"
       "  - []\n"
       "nested:\n"
       "  - - 1\n"
       "    - 2\n"
       "  - {}\n"
       "sensor:\n"
       "  kubelet_args:\n"
       "    - a=1\n"
       "    - b=2\n"
       "  name: x\n"},
      {{.indent = 2, .indentSequences = false},
       "empty: {}\n"
       "items:\n"
       "- args:\n"
       "  - --x\n"
       "  - --y\n"
       "  meta:\n"
       "    k: v\n"
       "  name: a\n"
       "- - x\n"
       "  - z\n"
       "- []\n"
       "nested:\n"
       "- - 1\n"
       "  - 2\n"
       "- {}\n"
       "sensor:\n"
       "  kubelet_args:\n"
       "  - a=1\n"
       "  - b=2\n"
       "  name: x\n"},
  };
  for (const auto& c : cases) {
    std::string out = yaml::emit(doc, c.opts);
    EXPECT_EQ(c.want, out);
    EXPECT_EQ(doc, first(out));
  }
}

TEST(YamlEmit, TopLevelScalarsDocumentsAndKeyOrder) {
  EXPECT_EQ("null\n", yaml::emit(json()));
  EXPECT_EQ("[]\n", yaml::emit(json::array()));
  EXPECT_EQ("{}\n", yaml::emit(json::object()));
  EXPECT_EQ("- 1\n- a\n", yaml::emit(json({1, "a"})));
  EXPECT_EQ("---\na: 1\n", yaml::emit(json({{"a", 1}}), {.documentStart = true}));
  // By default --- stands between documents only; documentStart puts one before the first as well.
  // An empty list writes nothing, which parseAll reads as no documents.
  EXPECT_EQ("a: 1\n---\n\"80\"\n---\nnull\n", yaml::emitAll({{{"a", 1}}, "80", nullptr}));
  EXPECT_EQ("---\n1\n---\n2\n", yaml::emitAll({1, 2}, {.documentStart = true}));
  EXPECT_EQ("", yaml::emitAll({}));

  // ordered_json keeps the order of insertion, while json sorts by itself and could not show what
  // sortKeys does. Sorting is on by default and reaches nested mappings: b comes before m.
  ordered_json o;
  o["z"] = 1;
  o["a"] = {{"m", 1}, {"b", 2}};
  EXPECT_EQ("a:\n    b: 2\n    m: 1\nz: 1\n", yaml::emit(o));
  EXPECT_EQ("z: 1\na:\n    m: 1\n    b: 2\n", yaml::emit(o, {.sortKeys = false}));
}

TEST(YamlEmit, NumbersAndScalars) {
  struct Case {
    json value;
    const char* want;
  };
  // A whole double must keep its decimal point: written as 1, the value 1.0 would come back as an
  // integer, and expectSame would reject the type.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "1.0e+20"},
      {1.25e-7, "1.25e-07"},
      {123456789.0, "123456789.0"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {NAN, ".nan"},
  };
  for (const auto& c : cases) {
    json doc = {{"v", c.value}};
    std::string out = yaml::emit(doc);
    // The text is what pins the sign of negative zero, since -0.0 and 0.0 compare equal in the
    // check after it.
    EXPECT_EQ(std::string("v: ") + c.want + "\n", out);
    expectSame(c.value, first(out)["v"], out);
  }
}

TEST(YamlEmit, StringQuoting) {
  struct Case {
    const char* text;
    const char* want;  // as written after "v: "
  };
  // A string is quoted when a reader might take it for something else, and that includes YAML 1.1
  // readers: yes is a boolean there and 1:30 a base 60 number, but 8080:80 is not, since 80
  // exceeds 59. Colon and hash matter only beside a space or at an end, so a:b and a#b stay plain
  // while "a #b" is quoted. A backslash is an escape only inside double quotes and needs none by
  // itself.
  const std::vector<Case> cases = {
      {"hello", "hello"},
      {"hello world", "hello world"},
      {"--kubelet-arg=a", "--kubelet-arg=a"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"http://x/y?z=1", "http://x/y?z=1"},
      {"1.2.3", "1.2.3"},
      {"v1.25", "v1.25"},
      {"8080:80", "8080:80"},
      {"{{ $labels.x }} up", "\"{{ $labels.x }} up\""},
      {"héllo ✓", "héllo ✓"},
      {"a,b]", "a,b]"},
      {"", "\"\""},
      {"80", "\"80\""},
      {"-1", "\"-1\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0b101", "\"0b101\""},
      {"0755", "\"0755\""},
      {"1_000", "\"1_000\""},
      {"1:30", "\"1:30\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"+_1", "\"+_1\""},  // only go-yaml reads these as numbers
      {"1e1_0", "\"1e1_0\""},
      {"-0b1_1", "\"-0b1_1\""},
      {".inf", "\".inf\""},
      {"-.inf", "\"-.inf\""},
      {".nan", "\".nan\""},
      {".5", "\".5\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"OFF", "\"OFF\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"-", "\"-\""},
      {"- x", "\"- x\""},
      {"? x", "\"? x\""},
      {": x", "\": x\""},
      {"key: value", "\"key: value\""},
      {"ends:", "\"ends:\""},
      {"a #b", "\"a #b\""},
      {"#c", "\"#c\""},
      {"&a", "\"&a\""},
      {"*a", "\"*a\""},
      {"!t", "\"!t\""},
      {"|x", "\"|x\""},
      {">x", "\">x\""},
      {"'q'", "\"'q'\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"[x", "\"[x\""},
      {"{x", "\"{x\""},
      {",x", "\",x\""},
      {"---x", "\"---x\""},
      {"...", "\"...\""},
      {"a\tb", "\"a\\tb\""},
      {"a\rb", "\"a\\rb\""},
      {"bell\x07", "\"bell\\a\""},
      {"nul\x01", "\"nul\\x01\""},
      {"back\\slash", "back\\slash"},
      {"del\x7f", "\"del\\x7F\""},
      {"nel\xc2\x85", "\"nel\\N\""},
      {"ls\xe2\x80\xa8", "\"ls\\L\""},
      {"bom\xef\xbb\xbf", "\"bom\\uFEFF\""},
      {"c1\xc2\x9b", "\"c1\\x9B\""},
  };
  for (const auto& c : cases) {
    json doc = {{"v", c.text}};
    std::string out = yaml::emit(doc);
    EXPECT_EQ(std::string("v: ") + c.want + "\n", out) << c.text;
    expectSame(c.text, first(out)["v"], out);
    auto asKubectlReadsIt = yaml::parseFirst(out, kube);  // what the edit passes write must apply as text
    ASSERT_TRUE(asKubectlReadsIt) << out;
    expectSame(c.text, (*asKubectlReadsIt)["v"], out);
    // Keys follow the same rules.
    json keyed = {{c.text, 1}};
    // Left plain, the key << would be read as a merge and fail, because 1 is no mapping.
    EXPECT_EQ(keyed, first(yaml::emit(keyed))) << c.text;
  }
}

TEST(YamlEmit, MultiLineText) {
  struct Case {
    std::string text;
    const char* want;  // written at "k: " inside a mapping nested once
  };
  // The sign after the bar records the trailing newlines: minus for none, no sign for one, plus
  // for more. A digit is added when the text starts with a space, tab or newline, where the
  // content column could be misread. Here k is at column 4, so |4 puts the content at column 8,
  // and the two further spaces of "  indented" belong to the text. Spaces at a line's end,
  // carriage returns and text of newlines alone are written in double quotes.
  const std::vector<Case> cases = {
      {"a\nb", "|-\n        a\n        b\n"},
      {"a\nb\n", "|\n        a\n        b\n"},
      {"a\nb\n\n", "|+\n        a\n        b\n\n"},
      {"a\n\n\nb", "|-\n        a\n\n\n        b\n"},
      {"  indented\nb\n", "|4\n          indented\n        b\n"},
      {"\nleading", "|4-\n\n        leading\n"},
      {"\ttab\n\tx", "|4-\n        \ttab\n        \tx\n"},
      {"# not a comment\n- nor a list: x", "|-\n        # not a comment\n        - nor a list: x\n"},
      {"trailing \nspace", "\"trailing \\nspace\"\n"},
      {"ends in space\n ", "\"ends in space\\n \"\n"},
      {"cr\r\nlf", "\"cr\\r\\nlf\"\n"},
      {"\n", "\"\\n\"\n"},
      {"\n\n", "\"\\n\\n\"\n"},
  };
  for (const auto& c : cases) {
    json doc = {{"m", {{"k", c.text}}}};
    std::string out = yaml::emit(doc);
    EXPECT_EQ(std::string("m:\n    k: ") + c.want, out) << c.text;
    expectSame(c.text, first(out)["m"]["k"], out);
    // In other positions the indentation indicator must still match the content column.
    json other = {{"s", {c.text, {{"k", c.text}}}}, {"t", c.text}};
    // YAML allows a single digit from 1 to 9 as the indentation indicator, so 9 is the widest step
    // that one can state.
    for (int indent : {2, 4, 9}) {
      for (bool seq : {true, false}) {
        std::string o = yaml::emit(other, {.indent = indent, .indentSequences = seq});
        EXPECT_EQ(other, first(o)) << o;
      }
    }
    // Now the string is the whole document, with no parent key from which to count the
    // indentation.
    EXPECT_EQ(json(c.text), first(yaml::emit(json(c.text)))) << c.text;
    EXPECT_EQ(json({{c.text, 1}}), first(yaml::emit(json({{c.text, 1}})))) << c.text;  // keys quote instead
  }
}

TEST(YamlEmit, LongKeysInvalidUtf8AndRoundTrips) {
  // YAML limits a key written as "key: value" to 1024 characters. One of 2000 needs the explicit
  // form with a question mark for readers that hold to the limit.
  std::string longKey(2000, 'k');
  json doc = {{longKey, {{"a", 1}}}, {"b", {1}}};
  for (bool seq : {true, false}) {
    EXPECT_EQ(doc, first(yaml::emit(doc, {.indentSequences = seq})));
  }
  // Bytes that are not UTF-8 cannot be written raw; they come back as code points.
  EXPECT_EQ("v: \"a\\xFFb\"\n", yaml::emit(json({{"v",
                                                  "a\xff"
                                                  "b"}})));
  // Inside double quotes \xFF means the code point U+00FF, which is the two bytes c3 bf in UTF-8,
  // so a lone ff byte does not come back as itself. The C++ literals are split because a hex
  // escape would otherwise take the b as a further digit.
  EXPECT_EQ(
      "a\xc3\xbf"
      "b",
      first("v: \"a\\xFFb\"\n")["v"]);

  // Random trees of awkward strings survive emit → parse under every layout.
  std::mt19937 rng(11);
  // Most of these need quotes, escapes or a block layout when written, and joining them at random
  // yields mixtures the tables above do not list.
  const std::vector<std::string> atoms = {
      "",      " ",   "x",  "80", "true", "no",    "-",  "- a", ":",    "a: b",   "#",   "\n",  "a\n",
      " a\nb", "\tq", "é",  "\"", "'",    "\\",    "[]", "{}",  "null", "~",      "1.0", "0x1", "2024-01-01",
      "<<",    "|",   ">-", "*",  "&",    "!!str", "\t", "\r",  " \n",  "\u2028", "--x"};
  // A std::function, because the lambda calls itself by name, which an auto variable does not
  // allow in its own initializer.
  std::function<json(int)> gen = [&](int depth) -> json {
    // Kind 0 is a string, 1 a number, 2 null or a boolean, 3 an object and 4 an array. The root is
    // a container, 3 or 4. Past depth 3 the choice is 0 to 2, so containers end there and the
    // recursion stops.
    int kind = depth == 0 ? 3 + static_cast<int>(rng() % 2) : static_cast<int>(rng() % (depth > 3 ? 3 : 5));
    if (kind == 0) {
      std::string s;
      // The loop includes zero, so one to four atoms are joined. The string can still be empty, as
      // "" is one of the atoms.
      for (int n = rng() % 4; n >= 0; --n) s += atoms[rng() % atoms.size()];
      return s;
    }
    // The generator yields 32-bit values, so the subtraction gives integers of both signs, some
    // past the int32 range. Division by 7 mostly gives doubles without a short decimal form, which
    // emit must write with enough digits to read back equal.
    if (kind == 1) return rng() % 2 ? json(static_cast<int64_t>(rng()) - 2000000000) : json(rng() / 7.0);
    if (kind == 2) return rng() % 2 ? json(nullptr) : json(rng() % 2 == 0);
    json c = kind == 3 ? json::object() : json::array();
    for (int n = rng() % 6; n > 0; --n) {
      if (kind == 3) {
        // Two random keys may be the same; the later value then replaces the earlier, and the
        // object has fewer entries than n.
        c[atoms[rng() % atoms.size()] + atoms[rng() % atoms.size()]] = gen(depth + 1);
      } else {
        c.push_back(gen(depth + 1));
      }
    }
    return c;
  };
  for (int i = 0; i < 300; ++i) {
    json d = gen(0);
    for (int indent : {2, 4}) {
      // Each tree is written with both indents but one sequence style, which alternates from tree
      // to tree.
      std::string out = yaml::emit(d, {.indent = indent, .indentSequences = i % 2 == 0});
      auto back = yaml::parseFirst(out);
      ASSERT_TRUE(back.has_value()) << out << back.error().message();
      ASSERT_EQ(d, *back) << out;
    }
  }
}
