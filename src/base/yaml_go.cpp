// go-yaml v2's scalar resolution, rebuilt from its documented rules (resolve.go): a first
// character picks the candidates, a table holds the YAML 1.1 words, numbers are tried as
// strconv.ParseInt(s, 0, 64), then ParseUint, then a float; timestamps stay text. Then the
// JSON step kubectl takes before sending: Go's encoder writes whole floats without a
// fraction, and apimachinery reads back every number that fits int64 as an integer.
#include "base/yaml_go.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/float_text.h"

namespace sw::yaml::go {

namespace {

constexpr std::string_view kTag = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return static_cast<char>(c | 0x20); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// strconv.ParseUint(s, 0, 64) on text without underscores: 0x, 0o, 0b and a bare leading
// 0 (octal) choose the base; no sign.
std::optional<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? lower(s[1]) : 0;
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (UINT64_MAX - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return n;
}

// strconv.ParseInt(s, 0, 64): an optional sign, then ParseUint's forms, within int64.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUint(s);
  if (!u) return std::nullopt;
  constexpr uint64_t kMin = uint64_t{1} << 63;
  if (neg) {
    if (*u > kMin) return std::nullopt;
    return *u == kMin ? INT64_MIN : -static_cast<int64_t>(*u);
  }
  if (*u >= kMin) return std::nullopt;
  return static_cast<int64_t>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$ : go-yaml's float pattern.
bool isYamlFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(s[i])) ++i, ++intDigits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < n && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

// strconv's rule for `_` in numbers: only between digits.
bool underscoresOK(std::string_view s) {
  char saw = '^';
  for (char c : s) {
    if (isDigit(c)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// A decimal float in one of the checked forms (sign and underscores allowed). Overflow
// fails, as strconv.ParseFloat's range error does; underflow gives zero or a subnormal.
std::optional<double> parseFloat(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != '_' && !(t.empty() && c == '+')) t += c;
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    errno = 0;
    d = std::strtod(t.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return d;
}

// What ParseFloat takes after a leading '.': digits (at least one), an optional exponent.
bool isDotFloat(std::string_view s) {
  size_t i = 1, n = s.size(), digits = 0;
  while (i < n && (isDigit(s[i]) || s[i] == '_')) digits += isDigit(s[i++]);
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == n && underscoresOK(s);
}

Value text() { return Value{}; }
Value boolean(bool b) {
  Value v;
  v.kind = Value::Bool;
  v.b = b;
  return v;
}
Value floating(double f) {
  Value v;
  v.kind = Value::Float;
  v.f = f;
  return v;
}

// Go's strconv.FormatFloat(f, 'g', -1, 32): shortest digits of the float32 value, %e form
// when the exponent is below -4 or at least 6, exponents of at least two digits.
std::string goFloat32(double d) {
  float f = static_cast<float>(d);
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  auto digits = floattext::shortest(f);
  return digits.exponent < -4 || digits.exponent >= 6 ? floattext::exponent(digits, 2)
                                                      : floattext::fixed(digits);
}

// Go's encoder writes a whole float below 1e21 as its shortest round-trip digits padded
// with zeros ("9223372036854776000" for 2^63), and apimachinery reads that text back as an
// int64 when it fits: the integer may differ from the float past 2^53, as it does there.
nlohmann::json wholeAsInteger(double f) {
  if (!std::isfinite(f) || f != std::trunc(f) || std::fabs(f) >= 1e21) return f;
  if (f == 0) return 0;
  // Shortest digits come from the scientific form; the fixed form would give exact ones.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(t.substr(e + 1)).c_str());
  if (exp + 1 < static_cast<int>(digits.size())) return f;  // cannot happen for a whole value
  std::string text = (f < 0 ? "-" : "") + digits + std::string(exp + 1 - digits.size(), '0');
  int64_t i = 0;
  auto p = std::from_chars(text.data(), text.data() + text.size(), i);
  if (p.ec == std::errc() && p.ptr == text.data() + text.size()) return i;
  return f;
}

}  // namespace

Value resolvePlain(std::string_view s) {
  Value v;
  if (s.empty()) {
    v.kind = Value::Null;
    return v;
  }
  char c = s[0];
  bool sign = c == '+' || c == '-';
  bool word = std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  if (!sign && !isDigit(c) && !word && c != '.') return text();

  // The YAML 1.1 words and the special floats go-yaml keeps in its table.
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}))
    return boolean(true);
  if (oneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}))
    return boolean(false);
  if (oneOf(s, {"~", "null", "Null", "NULL"})) {
    v.kind = Value::Null;
    return v;
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) return floating(std::numeric_limits<double>::quiet_NaN());
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return floating(std::numeric_limits<double>::infinity());
  }
  if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) return floating(-std::numeric_limits<double>::infinity());
  if (word) return text();

  if (c == '.') {
    if (!isDotFloat(s)) return text();
    auto d = parseFloat(s);
    return d ? floating(*d) : text();
  }

  // Integers, then unsigned integers, then floats, with every `_` dropped first.
  std::string plain;
  plain.reserve(s.size());
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  if (auto i = parseInt(plain)) {
    v.kind = Value::Int;
    v.i = *i;
    return v;
  }
  if (auto u = parseUint(plain)) {
    v.kind = Value::Uint;
    v.u = *u;
    return v;
  }
  if (isYamlFloat(plain)) {
    if (auto d = parseFloat(plain)) return floating(*d);
  }
  return text();
}

Value resolveTagged(std::string_view tag, std::string_view s) {
  if (tag.substr(0, kTag.size()) != kTag) return text();  // "!" and local tags: text as written
  std::string_view kind = tag.substr(kTag.size());
  if (kind != "null" && kind != "bool" && kind != "int" && kind != "float" && kind != "timestamp")
    return text();
  Value v = resolvePlain(s);
  Value bad;
  bad.kind = Value::Invalid;
  if (kind == "timestamp") {
    // go-yaml gives a timestamp to an interface{} as its text; anything else is refused.
    bool date =
        s.size() >= 8 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) && s[4] == '-';
    return date ? text() : bad;
  }
  if (kind == "null") return v.kind == Value::Null ? v : bad;
  if (kind == "bool") return v.kind == Value::Bool ? v : bad;
  if (kind == "int") return v.kind == Value::Int || v.kind == Value::Uint ? v : bad;
  if (v.kind == Value::Float) return v;
  if (v.kind == Value::Int) return floating(static_cast<double>(v.i));
  return bad;
}

nlohmann::json toJSON(const Value& v, std::string_view s) {
  switch (v.kind) {
    case Value::Null:
      return nullptr;
    case Value::Bool:
      return v.b;
    case Value::Int:
      return v.i;
    case Value::Uint:
      return wholeAsInteger(static_cast<double>(v.u));  // past int64: a float once it has been through JSON
    case Value::Float:
      return wholeAsInteger(v.f);
    default:
      return std::string(s);
  }
}

std::optional<std::string> keyText(const Value& v, std::string_view s) {
  switch (v.kind) {
    case Value::Bool:
      return std::string(v.b ? "true" : "false");
    case Value::Int:
      return std::to_string(v.i);
    case Value::Float:
      return goFloat32(v.f);
    case Value::Null:
    case Value::Uint:
    case Value::Invalid:
      return std::nullopt;
    default:
      return std::string(s);
  }
}

}  // namespace sw::yaml::go
