// Writing YAML: a direct recursive writer in the layout Go's yaml.v3 produces.
//
// LibYAML's emitter is not used: it cannot be told which strings need quotes to keep
// their type (it knows no schema), its sequence indentation differs from yaml.v3's, and
// going through its event calls costs more than writing the text ourselves.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "base/utf8.h"
#include "base/yaml.h"
#include "base/yaml_go.h"

namespace sw::yaml {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// After an optional sign: forms that YAML 1.1 readers (PyYAML, yaml.v3) or our own core
// reader take as a number or a timestamp. Errs on the side of "yes": a needless pair of
// quotes is harmless, a missing one changes the value's type.
bool looksNumeric(std::string_view s) {
  std::string_view b = s;
  if (b[0] == '+' || b[0] == '-') b.remove_prefix(1);
  if (b.empty()) return false;
  size_t i = 0, n = b.size();
  if (b[0] == '.') {
    if (oneOf(b, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
    if (n < 2 || !(isDigit(b[1]) || b[1] == '_')) return false;
    i = 1;
    while (i < n && (isDigit(b[i]) || b[i] == '_')) ++i;
  } else {
    if (!isDigit(b[0])) return false;
    if (n > 2 && b[0] == '0' && std::string_view("xXoObB").find(b[1]) != std::string_view::npos) {
      return std::all_of(b.begin() + 2, b.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
    }
    // YYYY-M...: a timestamp to YAML 1.1.
    if (n >= 6 && b.size() == s.size() && isDigit(b[1]) && isDigit(b[2]) && isDigit(b[3]) && b[4] == '-' &&
        isDigit(b[5])) {
      return true;
    }
    while (i < n && (isDigit(b[i]) || b[i] == '_')) ++i;
    while (i < n && b[i] == ':') {  // sexagesimal 1:30:00
      ++i;
      if (i + 1 < n && b[i] >= '0' && b[i] <= '5' && isDigit(b[i + 1])) {
        i += 2;
      } else if (i < n && isDigit(b[i])) {
        ++i;
      } else {
        return false;
      }
    }
    if (i < n && b[i] == '.') {
      ++i;
      while (i < n && (isDigit(b[i]) || b[i] == '_')) ++i;
    }
  }
  if (i < n && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
    if (i == n || !isDigit(b[i])) return false;
    while (i < n && isDigit(b[i])) ++i;
  }
  return i == n;
}

// A number to go-yaml v2 in a form the pattern above does not cover ("+_1", "1e1_0").
bool goNumber(std::string_view s) { return go::resolvePlain(s).kind != go::Value::Text; }

// True when a reader would give this plain text a type other than string, under the core
// schema or YAML 1.1 (whose yes/no/on/off words yaml.v3 and kubectl also read as booleans).
bool resolvesNonString(std::string_view s) {
  switch (s[0]) {
    case '~':
    case '=':
      return s.size() == 1;
    case '<':
      return s == "<<";
    case 'n':
    case 'N':
      return oneOf(s, {"null", "Null", "NULL", "n", "N", "no", "No", "NO"});
    case 'y':
    case 'Y':
      return oneOf(s, {"y", "Y", "yes", "Yes", "YES"});
    case 't':
    case 'T':
      return oneOf(s, {"true", "True", "TRUE"});
    case 'f':
    case 'F':
      return oneOf(s, {"false", "False", "FALSE"});
    case 'o':
    case 'O':
      return oneOf(s, {"on", "On", "ON", "off", "Off", "OFF"});
    case '+':
    case '-':
    case '.':
      return looksNumeric(s) || goNumber(s);
    default:
      return isDigit(s[0]) && (looksNumeric(s) || goNumber(s));
  }
}

// Code points a YAML reader does not accept raw in a plain or block scalar: C1 controls
// (NEL included, a line break to YAML 1.1), the Unicode line and paragraph separators, the
// byte-order mark and the non-characters U+FFFE/U+FFFF.
bool needsEscape(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

enum class Style { Plain, Double, Literal };

Style chooseStyle(std::string_view s, bool isKey) {
  if (s.empty()) return Style::Double;
  bool newline = false, tab = false, spaceBeforeBreak = false, content = false;
  auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (printable(c)) {  // the common case, in runs
      content = true;
      while (++i < s.size() && printable(static_cast<unsigned char>(s[i]))) {
      }
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        newline = true;
        if (i > 0 && s[i - 1] == ' ') spaceBeforeBreak = true;
      } else {
        content = true;
        if (c == '\t') {
          tab = true;
        } else if (c < 0x20 || c == 0x7F) {
          return Style::Double;
        }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = utf8::decode(s, i, cp);
    if (len == 0 || needsEscape(cp)) return Style::Double;
    content = true;
    i += len;
  }
  if (newline) {
    // A literal block keeps everything but trailing spaces on a line, which editors
    // strip and LibYAML's emitter refuses too; all-newline text reads back empty.
    bool literalOk = !isKey && content && !spaceBeforeBreak && s.back() != ' ';
    return literalOk ? Style::Literal : Style::Double;
  }
  if (tab || s.front() == ' ' || s.back() == ' ') return Style::Double;
  char c = s[0];
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) return Style::Double;
  if ((c == '-' || c == '?' || c == ':') && (s.size() == 1 || s[1] == ' ')) return Style::Double;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return Style::Double;
  if (s.back() == ':' || s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return Style::Double;
  }
  return resolvesNonString(s) ? Style::Double : Style::Plain;
}

void appendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

void writeDouble(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
             static_cast<unsigned char>(s[j]) < 0x7F && s[j] != '"' && s[j] != '\\') {
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case 0:
          out += "\\0";
          break;
        case 0x07:
          out += "\\a";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x0B:
          out += "\\v";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x1B:
          out += "\\e";
          break;
        default:
          appendHex(out, "\\x", c, 2);
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = utf8::decode(s, i, cp);
    if (len == 0) {
      // Not UTF-8: YAML cannot hold the raw byte, so it comes back as U+0080..U+00FF.
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (cp == 0x85) {
      out += "\\N";
    } else if (cp == 0x2028) {
      out += "\\L";
    } else if (cp == 0x2029) {
      out += "\\P";
    } else if (cp <= 0xFF && needsEscape(cp)) {
      appendHex(out, "\\x", cp, 2);
    } else if (needsEscape(cp)) {
      appendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, const EmitOptions& o)
      : out_(out),
        indent_(std::clamp(o.indent, 2, 9)),
        sortKeys_(o.sortKeys),
        indentSeq_(o.indentSequences) {}

  void document(const J& v) {
    if (v.is_object() && !v.empty()) {
      mapping(v, 0, false);
    } else if (v.is_array() && !v.empty()) {
      sequence(v, 0, false);
    } else {
      scalarLine(v, 0, indent_);
    }
  }

 private:
  // Where yaml.v3 puts a block nested under a mapping entry at column c: the next
  // multiple of the indentation width (so items inside "- " realign to the grid).
  int nested(int c) const { return indent_ * ((c + indent_) / indent_); }

  void pad(int n) { out_.append(static_cast<size_t>(n), ' '); }

  void mapping(const J& m, int col, bool inlineFirst) {
    const auto& obj = m.template get_ref<const typename J::object_t&>();
    if (sortKeys_ && !std::is_same_v<J, nlohmann::json>) {
      std::vector<const typename J::object_t::value_type*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (size_t i = 0; i < items.size(); ++i)
        entry(items[i]->first, items[i]->second, col, i > 0 || !inlineFirst);
      return;
    }
    bool first = true;
    for (const auto& [k, v] : obj) {
      entry(k, v, col, !first || !inlineFirst);
      first = false;
    }
  }

  void entry(const std::string& key, const J& v, int col, bool padKey) {
    if (padKey) pad(col);
    size_t start = out_.size();
    if (chooseStyle(key, true) == Style::Plain) {
      out_ += key;
    } else {
      writeDouble(out_, key);
    }
    // Readers give up on implicit keys past 1024 characters; use the explicit form.
    if (out_.size() - start > 1000) {
      out_.insert(start, "? ");
      out_ += '\n';
      pad(col);
    }
    out_ += ':';
    if (v.is_object() && !v.empty()) {
      out_ += '\n';
      mapping(v, nested(col), false);
    } else if (v.is_array() && !v.empty()) {
      out_ += '\n';
      sequence(v, indentSeq_ ? nested(col) : col, false);
    } else {
      out_ += ' ';
      scalarLine(v, col, nested(col));
    }
  }

  void sequence(const J& a, int col, bool inlineFirst) {
    bool first = true;
    for (const auto& v : a) {
      if (!first || !inlineFirst) pad(col);
      first = false;
      out_ += "- ";
      if (v.is_object() && !v.empty()) {
        mapping(v, col + 2, true);
      } else if (v.is_array() && !v.empty()) {
        sequence(v, col + 2, true);
      } else {
        scalarLine(v, col, col + 2);
      }
    }
  }

  // A scalar (or empty collection) and its line end. `parent` is the column of the
  // enclosing collection, `content` where a literal block's lines go.
  void scalarLine(const J& v, int parent, int content) {
    char buf[32];
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        out_ += "{}";
        break;
      case nlohmann::json::value_t::array:
        out_ += "[]";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
        out_.append(buf, r.ptr);
        break;
      }
      case nlohmann::json::value_t::number_unsigned: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
        out_.append(buf, r.ptr);
        break;
      }
      case nlohmann::json::value_t::number_float:
        floatText(v.template get<double>());
        break;
      case nlohmann::json::value_t::string: {
        const auto& s = v.template get_ref<const std::string&>();
        switch (chooseStyle(s, false)) {
          case Style::Plain:
            out_ += s;
            break;
          case Style::Double:
            writeDouble(out_, s);
            break;
          case Style::Literal:
            literal(s, parent, content);
            return;  // ends its own lines
        }
        break;
      }
      default:
        out_ += "null";
        break;
    }
    out_ += '\n';
  }

  // Always in a form that reads back as a float: 1.0 rather than 1, 1.0e+20 rather than
  // 1e+20 (YAML 1.1 readers want the dot).
  void floatText(double d) {
    if (std::isnan(d)) {
      out_ += ".nan";
      return;
    }
    if (std::isinf(d)) {
      out_ += d < 0 ? "-.inf" : ".inf";
      return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view t(buf, r.ptr - buf);
    size_t e = t.find('e');
    std::string_view mant = t.substr(0, e);
    out_ += mant;
    if (mant.find('.') == std::string_view::npos) out_ += ".0";
    if (e != std::string_view::npos) out_ += t.substr(e);
  }

  void literal(const std::string& s, int parent, int content) {
    out_ += '|';
    // Leading blanks or breaks would mislead indentation detection: state it.
    if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') out_ += static_cast<char>('0' + (content - parent));
    size_t end = s.find_last_not_of('\n') + 1;
    size_t trailing = s.size() - end;
    if (trailing == 0) {
      out_ += '-';
    } else if (trailing > 1) {
      out_ += '+';
    }
    out_ += '\n';
    size_t pos = 0;
    while (pos < end) {
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos || nl > end) nl = end;
      if (nl > pos) {
        pad(content);
        out_.append(s, pos, nl - pos);
      }
      out_ += '\n';
      pos = nl + 1;
    }
    if (trailing > 1) out_.append(trailing - 1, '\n');
  }

  std::string& out_;
  int indent_;
  bool sortKeys_;
  bool indentSeq_;
};

template <class J>
void emitInto(std::string& out, const J& doc, const EmitOptions& o) {
  if (o.documentStart) out += "---\n";
  Writer<J>(out, o).document(doc);
}

}  // namespace

std::string emit(const nlohmann::json& doc, const EmitOptions& o) {
  std::string out;
  emitInto(out, doc, o);
  return out;
}

std::string emit(const nlohmann::ordered_json& doc, const EmitOptions& o) {
  std::string out;
  emitInto(out, doc, o);
  return out;
}

std::string emitAll(const std::vector<nlohmann::json>& docs, const EmitOptions& o) {
  // Each document goes to its own buffer and the result is allocated once: growing one
  // multi-megabyte string by doubling costs more in copies and fresh pages than the
  // writing itself.
  std::vector<std::string> parts(docs.size());
  size_t total = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    emitInto(parts[i], docs[i], o);
    total += parts[i].size() + 4;
  }
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !o.documentStart) out += "---\n";
    out += parts[i];
    std::string().swap(parts[i]);
  }
  return out;
}

}  // namespace sw::yaml
