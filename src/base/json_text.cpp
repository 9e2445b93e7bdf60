/*
 * Reads JSON under a nesting limit and writes it in two styles. Reading scans the raw text for
 * depth first, then feeds parser events through Builder into a tree, and reports a syntax error by
 * line and column. toJSON takes nlohmann's own dump and escapes the result afterwards, while
 * toGoJSON walks the tree itself and escapes each string as it goes, because its number and
 * control-character forms differ from the dump's.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/float_text.h"
#include "base/utf8.h"

namespace sw {
namespace {

using nlohmann::json;

// "line L, column C" of the byte at `offset` (both counted from 1).
std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - lineStart + 1);
}

// The parser itself is iterative, but everything that later walks the tree recurses, so nesting is
// checked on the text before a tree is built. Brackets inside strings do not count.
Status checkDepth(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped byte, so the quote in `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) {
        return fail(fmt::format("json: {}: exceeded max depth of {}", position(text, i), kMaxNestingDepth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is left for the parser to report; decrementing there would wrap
      // the unsigned count and trip the limit at the next opener. Mismatched pairs such as "[}"
      // are likewise the parser's to refuse.
      --depth;
    }
  }
  return {};
}

// Builds the tree through nlohmann's own DOM builder; only number and error events are looked at.
class Builder {
 public:
  Builder(json& root, const JSONReadOptions& o) : dom_(root, false), o_(o) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    if (!o_.floatsAsText) return dom_.number_float(v, s);
    // Keeps the number as it was spelled, so 1.10 becomes the string "1.10" with its last zero. An
    // integer too large for 64 bits also arrives here, since nlohmann falls back to a float for
    // it.
    json::string_t copy = s;
    return dom_.string(copy);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t offset, const std::string&, const Exception&) {
    errorOffset_ = offset;
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  // nlohmann counts bytes read, so the fault is at the byte before.
  size_t errorOffset() const { return errorOffset_ > 0 ? errorOffset_ - 1 : 0; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const JSONReadOptions& o_;
  size_t errorOffset_ = 0;
  bool failed_ = false;
};

// strconv.AppendFloat(f, 'f' or 'e', -1, 64) as encoding/json chooses between them; Go's "e-07" is
// cleaned up to "e-7" there. The fixed form pads the shortest digits with zeros: 2^63 is
// "9223372036854776000".
void appendGoFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  auto d = floattext::shortest(f);
  // Zero must be excepted, or it would pass the `a < 1e-6` test and come out as "0e+0". 1.25e-7
  // gives "1.25e-7", 1e-6 gives "0.000001" and 1e21 gives "1e+21".
  out += a != 0 && (a < 1e-6 || a >= 1e21) ? floattext::exponent(d, 1) : floattext::fixed(d);
}

void appendGoString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // `start` is the first byte not yet written: plain bytes only advance `i`, and each escape first
  // flushes the run before it, then moves `start` past the escaped input.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = utf8::decode(s, i, cp);
    if (len != 0 && cp != 0x2028 && cp != 0x2029) {
      i += len;
      continue;
    }
    out.append(s, start, i - start);
    out += len == 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029";
    i += len == 0 ? 1 : len;
    start = i;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void appendGoJSON(std::string& out, const nlohmann::json& j) {
  // Holds the longest 64-bit integer, 20 characters including any sign; to_chars adds no
  // terminator, so the end it returns bounds the append.
  char buf[24];
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann::json keeps its members in a sorted map, so keys come out in byte order whatever
      // order they were inserted in.
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        appendGoString(out, k);
        out += ':';
        appendGoJSON(out, v);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        appendGoJSON(out, j[i]);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      appendGoString(out, j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, j.get<int64_t>()).ptr);
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>()).ptr);
      break;
    case nlohmann::json::value_t::number_float:
      appendGoFloat(out, j.get<double>());
      break;
    default:
      // Null itself, and the kinds JSON has no form for, such as binary.
      out += "null";
  }
}

}  // namespace

std::string htmlEscapeJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The loop's own step takes the third byte of the sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string toJSON(const nlohmann::json& j, int indent) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw. A
  // negative indent gives one line.
  return htmlEscapeJSON(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string toJSON(const nlohmann::ordered_json& j, int indent) {
  return htmlEscapeJSON(j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<nlohmann::json> parseJSON(std::string_view text, const JSONReadOptions& o) {
  // Must come before the parse: it keeps the tree shallow enough for recursive walkers such as
  // appendGoJSON.
  if (auto st = checkDepth(text); !st) return fail(st.error());
  json root;
  Builder b(root, o);
  try {
    json::sax_parse(text, &b);
  } catch (const std::exception&) {
    // Only allocation failure or an object too large to hold gets here.
    return fail("json: the document is too large");
  }
  // sax_parse's own result can be ignored because parse_error has recorded the failure; the partly
  // built root is dropped.
  if (b.failed()) return fail(fmt::format("json: syntax error at {}", position(text, b.errorOffset())));
  return root;
}

std::string toGoJSON(const nlohmann::json& j) {
  std::string out;
  out.reserve(256);
  appendGoJSON(out, j);
  return out;
}

}  // namespace sw
