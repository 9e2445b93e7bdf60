// Reading YAML: LibYAML's event stream turned straight into nlohmann::json documents.
//
// The event API (rather than LibYAML's document loader) avoids a second tree and lets us
// type scalars ourselves: LibYAML has no schema, and the two we want (YAML 1.2 core for
// our own files, go-yaml v2's YAML 1.1 for manifests; quoted text stays text in both) are
// small enough to resolve by hand.
#include "base/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/yaml_go.h"

namespace sw::yaml {

using nlohmann::json;

namespace {

// Deeper nesting than this is refused rather than risking the stack in json's own
// recursive copy and dump; aliases count with the depth of what they stand for.
constexpr size_t kMaxDepth = kMaxNestingDepth;
// Nodes copied for anchors and aliases per stream: at most a small base plus a multiple
// of the events read, so a "billion laughs" input stops after a few thousand copies
// while real configurations never come near; never more than the absolute cap.
constexpr size_t kCopyBase = 10'000;
constexpr size_t kCopyPerEvent = 64;
constexpr size_t kMaxCopiedNodes = 4'000'000;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOct(char c) { return c >= '0' && c <= '7'; }

bool isInfWord(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }
bool isNanWord(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [0-9]+ as int64, falling back to uint64 and then double when out of range.
json decimalInt(std::string_view s, bool neg) {
  std::string_view digits = s;
  int64_t i = 0;
  // from_chars takes a leading '-' but not '+': hand it the text with the minus included.
  const char* first = neg ? digits.data() - 1 : digits.data();
  auto r = std::from_chars(first, digits.data() + digits.size(), i);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return i;
  if (!neg) {
    uint64_t u = 0;
    r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc()) return u;
  }
  double d = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return neg ? -d : d;
}

json radixInt(std::string_view digits, int base) {
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec == std::errc()) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return u;
  }
  double d = 0;
  for (char c : digits) {
    int v = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    d = d * base + v;
  }
  return d;
}

// [0-9]+(\.[0-9]*)?|\.[0-9]+ followed by an optional exponent: the core float form.
bool isCoreFloat(std::string_view b) {
  size_t i = 0, n = b.size();
  size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(b[i])) ++i, ++intDigits;
  if (i < n && b[i] == '.') {
    ++i;
    while (i < n && isDigit(b[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < n && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < n && isDigit(b[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

double toDouble(std::string_view b, bool neg) {
  double d = 0;
  auto r = std::from_chars(b.data(), b.data() + b.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: YAML readers give infinity or zero.
    size_t e = b.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < b.size() && b[e + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return neg ? -d : d;
}

// A number in one of the core forms, or a discarded json when the text is not one.
json coreNumber(std::string_view s) {
  bool neg = false;
  std::string_view b = s;
  if (b[0] == '+' || b[0] == '-') {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  if (b.empty()) return json(json::value_t::discarded);
  if (b.size() > 2 && b[0] == '0' && s.size() == b.size()) {  // radix forms take no sign
    if (b[1] == 'x' && allOf(b.substr(2), isHex)) return radixInt(b.substr(2), 16);
    if (b[1] == 'o' && allOf(b.substr(2), isOct)) return radixInt(b.substr(2), 8);
  }
  if (allOf(b, isDigit)) return decimalInt(b, neg);
  if (b[0] == '.') {
    if (isInfWord(b))
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (isNanWord(b) && s.size() == b.size()) return std::numeric_limits<double>::quiet_NaN();
  }
  if (isCoreFloat(b)) return toDouble(b, neg);
  return json(json::value_t::discarded);
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

int boolWord(std::string_view s) {  // 1 true, 0 false, -1 neither
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

std::string lineText(size_t line) { return "yaml: line " + std::to_string(line) + ": "; }

size_t countNodes(const json& j) {
  size_t n = 1;
  if (j.is_structured()) {
    for (const auto& c : j) n += countNodes(c);
  }
  return n;
}

struct Anchor {
  json value;
  std::string keyText;  // the scalar's text, for aliases used as mapping keys
  bool scalar = false;
  size_t nodes = 1;
  size_t height = 0;  // levels of nesting in `value`; a scalar has none
};

struct Frame {
  json value;
  size_t height = 1;  // this collection and the deepest one inside it
  bool isMap = false;
  bool haveKey = false;
  bool mergeValue = false;  // the pending key is `<<`
  std::string key;
  std::string anchor;
  std::vector<json> merges;  // mappings merged in by `<<`, earliest first
};

struct EventGuard {
  yaml_event_t* ev;
  ~EventGuard() { yaml_event_delete(ev); }
};

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& o) : text_(text), options_(o) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Status run(const std::function<bool(json&&)>& onDoc);

 private:
  Error syntaxError() const;
  Status onScalar(const yaml_event_t& ev);
  Status onAlias(const yaml_event_t& ev);
  Status onStart(const yaml_event_t& ev, bool isMap);
  Status onEnd(const yaml_event_t& ev);
  Status attach(json&& v, size_t height, const yaml_mark_t& mark);
  Status addCopied(size_t nodes, const yaml_mark_t& mark);
  Result<std::string> keyOf(const yaml_event_t& ev) const;
  bool expectingKey() const { return !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey; }

  std::string_view text_;
  ReadOptions options_;
  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  json root_;
  size_t copied_ = 0;
  size_t events_ = 0;
};

Error Reader::syntaxError() const {
  if (parser_.error == YAML_MEMORY_ERROR) return Error("yaml: out of memory");
  std::string problem = parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
  size_t line;
  if (parser_.error == YAML_READER_ERROR) {
    // Reader errors carry a byte offset rather than a mark.
    size_t end = std::min(parser_.problem_offset, text_.size());
    line = 1;
    for (size_t i = 0; i < end; ++i) line += text_[i] == '\n';
  } else {
    line = parser_.problem_mark.line + 1;
  }
  return Error(lineText(line) + problem);
}

Status Reader::addCopied(size_t nodes, const yaml_mark_t& mark) {
  copied_ += nodes;
  if (copied_ > std::min(kMaxCopiedNodes, kCopyBase + kCopyPerEvent * events_))
    return fail(lineText(mark.line + 1) + "document contains excessive aliasing");
  return {};
}

// Standard base64 as Go's decoder takes it for !!binary: padding required, line breaks skipped.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  for (char c : in) {
    if (c == '\n' || c == '\r') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (isDigit(c)) {
      v = c - '0' + 52;
    } else if (c == '+' || c == '/') {
      v = c == '+' ? 62 : 63;
    } else if (c == '=') {
      ++pad;
      continue;
    } else {
      return std::nullopt;
    }
    if (pad > 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  size_t symbols = out.size() * 8 / 6 + (bits ? 1 : 0);
  if ((symbols + pad) % 4 != 0 || pad > 2 || (bits == 0 && pad > 0 && out.size() % 3 == 0))
    return std::nullopt;
  return out;
}

// A scalar typed as kubectl types it; an explicit tag that refuses its text is an error.
Result<json> kubernetesScalar(const yaml_event_t& ev) {
  const auto& sc = ev.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  go::Value v;
  if (sc.tag != nullptr) {
    std::string_view tag(reinterpret_cast<const char*>(sc.tag));
    if (tag == "tag:yaml.org,2002:binary") {
      auto bytes = decodeBase64(text);
      if (!bytes)
        return fail(lineText(ev.start_mark.line + 1) + "!!binary value contains invalid base64 data");
      return json(std::move(*bytes));
    }
    v = go::resolveTagged(tag, text);
    if (v.kind == go::Value::Invalid) {
      return fail(fmt::format("{}cannot read the value as !!{}", lineText(ev.start_mark.line + 1),
                              tag.substr(tag.rfind(':') + 1)));
    }
  } else if (sc.style == YAML_PLAIN_SCALAR_STYLE) {
    v = go::resolvePlain(text);
  }
  json j = go::toJSON(v, text);
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    // kubectl stops at the same value: Go's JSON encoder has no form for it either.
    double d = j.get<double>();
    return fail(fmt::format("{}json: unsupported value: {}", lineText(ev.start_mark.line + 1),
                            std::isnan(d) ? "NaN"
                            : d > 0       ? "+Inf"
                                          : "-Inf"));
  }
  return j;
}

// The typed value of a scalar event, or an error for a value its explicit tag refuses.
Result<json> scalarValue(const yaml_event_t& ev, const ReadOptions& o) {
  if (o.schema == Schema::Kubernetes) return kubernetesScalar(ev);
  const auto& sc = ev.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
  if (sc.tag != nullptr) {
    std::string_view tag(reinterpret_cast<const char*>(sc.tag));
    if (tag == "!") return json(std::string(text));  // the non-specific tag means text
    if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
      std::string_view kind = tag.substr(kTagPrefix.size());
      auto refuse = [&]() -> Result<json> {
        return fail(fmt::format("{}cannot read the value as !!{}", lineText(ev.start_mark.line + 1), kind));
      };
      if (kind == "str") return json(std::string(text));
      if (kind == "null") return isNullWord(text) ? Result<json>(json()) : refuse();
      if (kind == "bool") {
        int b = boolWord(text);
        return b < 0 ? refuse() : Result<json>(json(b == 1));
      }
      if (kind == "int" || kind == "float") {
        json n = text.empty() ? json(json::value_t::discarded) : coreNumber(text);
        if (n.is_discarded() || (kind == "int" && !n.is_number_integer())) return refuse();
        if (kind == "float" && !n.is_number_float()) return json(n.get<double>());
        return n;
      }
    }
  }
  if (plain) {
    json typed = typePlain(text);
    if (o.plainScalarsAsText && !typed.is_null()) return json(std::string(text));
    return typed;
  }
  return json(std::string(text));
}

Status Reader::attach(json&& v, size_t height, const yaml_mark_t& mark) {
  if (stack_.size() + height > kMaxDepth) {
    return fail(fmt::format("{}exceeded max depth of {}", lineText(mark.line + 1), kMaxDepth));
  }
  if (stack_.empty()) {
    root_ = std::move(v);
    return {};
  }
  Frame& top = stack_.back();
  top.height = std::max(top.height, height + 1);
  if (!top.isMap) {
    top.value.get_ref<json::array_t&>().push_back(std::move(v));
    return {};
  }
  top.haveKey = false;
  if (top.mergeValue) {
    top.mergeValue = false;
    if (v.is_object()) {
      top.merges.push_back(std::move(v));
      return {};
    }
    bool ok = v.is_array();
    if (ok) {
      for (const auto& e : v) ok = ok && e.is_object();
    }
    if (!ok) return fail(lineText(mark.line + 1) + "map merge requires map or sequence of maps as the value");
    for (auto& e : v) top.merges.push_back(std::move(e));
    return {};
  }
  top.value.get_ref<json::object_t&>().insert_or_assign(std::move(top.key), std::move(v));
  top.key.clear();
  return {};
}

// The text a scalar key stands for. Under the Kubernetes schema keys are typed like values
// and written back as text, as sigs.k8s.io/yaml does ("yes" is "true", 0644 is "420").
Result<std::string> Reader::keyOf(const yaml_event_t& ev) const {
  const auto& sc = ev.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  if (options_.schema != Schema::Kubernetes) return std::string(text);
  go::Value v;  // text unless plain or tagged
  if (sc.tag != nullptr) {
    v = go::resolveTagged(reinterpret_cast<const char*>(sc.tag), text);
  } else if (sc.style == YAML_PLAIN_SCALAR_STYLE) {
    v = go::resolvePlain(text);
  }
  auto key = go::keyText(v, text);
  if (!key)
    return fail(lineText(ev.start_mark.line + 1) + "unsupported map key (null, or an integer past int64)");
  return std::move(*key);
}

Status Reader::onScalar(const yaml_event_t& ev) {
  const auto& sc = ev.data.scalar;
  if (expectingKey()) {
    auto key = keyOf(ev);
    if (!key) return fail(key.error());
    if (sc.anchor != nullptr) {
      // An anchored key may come back as a value; a value its schema refuses stays the key's text.
      auto value = scalarValue(ev, options_);
      if (auto st = addCopied(1, ev.start_mark); !st) return st;
      anchors_[reinterpret_cast<const char*>(sc.anchor)] =
          Anchor{value ? std::move(*value) : json(*key), *key, true, 1};
    }
    Frame& top = stack_.back();
    top.key = std::move(*key);
    top.haveKey = true;
    bool untagged = sc.tag == nullptr ||
                    std::string_view(reinterpret_cast<const char*>(sc.tag)) == "tag:yaml.org,2002:merge";
    top.mergeValue = sc.style == YAML_PLAIN_SCALAR_STYLE && untagged && top.key == "<<";
    return {};
  }
  auto value = scalarValue(ev, options_);
  if (!value) return fail(value.error());
  if (sc.anchor != nullptr) {
    // An anchored value may come back as a key; one its schema refuses as a key stays text.
    auto key = keyOf(ev);
    if (auto st = addCopied(1, ev.start_mark); !st) return st;
    anchors_[reinterpret_cast<const char*>(sc.anchor)] = Anchor{
        *value, key ? std::move(*key) : std::string(reinterpret_cast<const char*>(sc.value), sc.length), true,
        1};
  }
  return attach(std::move(*value), 0, ev.start_mark);
}

Status Reader::onAlias(const yaml_event_t& ev) {
  const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return fail(lineText(ev.start_mark.line + 1) + "unknown anchor referenced");
  const Anchor& a = it->second;
  if (expectingKey()) {
    if (!a.scalar) return fail(lineText(ev.start_mark.line + 1) + "mapping key must be a scalar");
    stack_.back().key = a.keyText;
    stack_.back().haveKey = true;
    return {};
  }
  if (auto st = addCopied(a.nodes, ev.start_mark); !st) return st;
  return attach(json(a.value), a.height, ev.start_mark);
}

Status Reader::onStart(const yaml_event_t& ev, bool isMap) {
  if (expectingKey()) return fail(lineText(ev.start_mark.line + 1) + "mapping key must be a scalar");
  if (stack_.size() >= kMaxDepth) {
    return fail(fmt::format("{}exceeded max depth of {}", lineText(ev.start_mark.line + 1), kMaxDepth));
  }
  const yaml_char_t* anchor = isMap ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
  Frame f;
  f.isMap = isMap;
  f.value = isMap ? json::object() : json::array();
  if (anchor != nullptr) f.anchor = reinterpret_cast<const char*>(anchor);
  stack_.push_back(std::move(f));
  return {};
}

Status Reader::onEnd(const yaml_event_t& ev) {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (!f.merges.empty()) {
    // Keys written in the mapping itself win over merged ones; among merged mappings the
    // earlier one wins, so inserting only missing keys in order gives both rules.
    auto& obj = f.value.get_ref<json::object_t&>();
    for (auto& m : f.merges) {
      for (auto& [k, v] : m.get_ref<json::object_t&>()) obj.emplace(k, std::move(v));
    }
  }
  if (!f.anchor.empty()) {
    size_t nodes = countNodes(f.value);
    if (auto st = addCopied(nodes, ev.start_mark); !st) return st;
    anchors_[f.anchor] = Anchor{f.value, {}, false, nodes, f.height};
  }
  return attach(std::move(f.value), f.height, ev.start_mark);
}

Status Reader::run(const std::function<bool(json&&)>& onDoc) {
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser_, &ev)) return fail(syntaxError());
    EventGuard guard{&ev};
    ++events_;
    Status st;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return {};
      case YAML_DOCUMENT_START_EVENT:
        anchors_.clear();  // anchors do not reach across documents
        root_ = json();
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (!onDoc(std::move(root_))) return {};
        root_ = json();
        break;
      case YAML_SCALAR_EVENT:
        st = onScalar(ev);
        break;
      case YAML_ALIAS_EVENT:
        st = onAlias(ev);
        break;
      case YAML_SEQUENCE_START_EVENT:
        st = onStart(ev, false);
        break;
      case YAML_MAPPING_START_EVENT:
        st = onStart(ev, true);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        st = onEnd(ev);
        break;
      default:
        break;
    }
    if (!st) return st;
  }
}

}  // namespace

json typePlain(std::string_view s, Schema schema) {
  if (schema == Schema::Kubernetes) return go::toJSON(go::resolvePlain(s), s);
  if (s.empty()) return nullptr;
  switch (s[0]) {
    case '~':
    case 'n':
    case 'N':
      if (isNullWord(s)) return nullptr;
      break;
    case 't':
    case 'T':
    case 'f':
    case 'F':
      if (int b = boolWord(s); b >= 0) return b == 1;
      break;
    case '+':
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      json n = coreNumber(s);
      if (!n.is_discarded()) return n;
      break;
    }
    default:
      break;
  }
  return std::string(s);
}

Status parseEach(std::string_view text, const std::function<bool(json&&)>& onDoc, const ReadOptions& o) {
  try {
    Reader r(text, o);
    return r.run(onDoc);
  } catch (const std::exception& e) {
    // json throws only on misuse and allocation failure; neither may escape the adapter.
    return fail(std::string("yaml: ") + e.what());
  }
}

Result<std::vector<json>> parseAll(std::string_view text, const ReadOptions& o) {
  std::vector<json> docs;
  auto st = parseEach(
      text,
      [&](json&& d) {
        docs.push_back(std::move(d));
        return true;
      },
      o);
  if (!st) return fail(st.error());
  return docs;
}

Result<json> parseFirst(std::string_view text, const ReadOptions& o) {
  json first;
  auto st = parseEach(
      text,
      [&](json&& d) {
        first = std::move(d);
        return false;
      },
      o);
  if (!st) return fail(st.error());
  return first;
}

}  // namespace sw::yaml
