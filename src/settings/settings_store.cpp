/*
 * Holds settings in four JSON trees: defaults, the file's typed values, the same file as written,
 * and explicit sets. put and lookup walk a tree along the lower-cased parts of a dotted key, so
 * the trees must hold lower-case keys too. get asks the layers in order of precedence and returns
 * raw JSON, which toText, toBool and toIntInRange then convert. The two text getters first try the
 * as-written tree through fileText, which steps aside when an explicit set or the environment
 * supplies the value.
 */
#include "settings/settings_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/yaml.h"

namespace sw {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Gives at least one part even for an empty key, so put can use parts.back() unchecked.
// "Sensor.API" gives "sensor" and "api"; a doubled dot gives an empty part between its neighbours.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : lower(key)) {
    if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Keys are case-insensitive: mappings from the file are folded to lower case once, at read time.
nlohmann::json foldKeys(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Keys that differ only in case fall together and the last one visited wins. Objects iterate
    // in byte order, capitals first, so of "Port" and "port" the value under "port" stays.
    for (auto it = v.begin(); it != v.end(); ++it) out[lower(it.key())] = foldKeys(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(foldKeys(e));
    return out;
  }
  return v;
}

void collectKeys(const nlohmann::json& tree, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    std::string k = prefix.empty() ? it.key() : prefix + "." + it.key();
    // An empty mapping counts as a leaf; descending into it would yield no key and drop it from
    // allSettings. Lists are leaves as well.
    if (it.value().is_object() && !it.value().empty()) {
      collectKeys(it.value(), k, out);
    } else {
      out.push_back(k);
    }
  }
}

}  // namespace

// Strips a sign and a base prefix by hand, then leaves the digits to strtoll. "0755" is read as
// octal 755, which is 493, and "-0x1F" as hexadecimal 1F with the sign put back, which is -31.
// "08" gives no value, since 8 is no octal digit.
std::optional<int64_t> parseIntText(std::string_view sv, bool* outOfRange) {
  if (outOfRange != nullptr) *outOfRange = false;
  std::string s(sv);
  // "80.0" counts as 80, as the store has always read it.
  if (auto dot = s.find('.');
      dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
    // Only a fraction made up of zeros, or an empty one, is cut off; "80.5" keeps its dot and is
    // refused below as text that is no number.
    s.resize(dot);
  }
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x')
      base = 16, i += 2;
    else if (p == 'o')
      base = 8, i += 2;
    else if (p == 'b')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  std::string digits = s.substr(i);
  if (digits.empty()) return base == 8 ? std::optional<int64_t>(0) : std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  // strtoll accepts a sign of its own, so a second one, as in "--5", has to be refused here. This
  // test comes before the errno test, so a long run of digits with letters after it counts as no
  // number rather than as out of range.
  if (end == nullptr || *end != '\0' || digits[0] == '-' || digits[0] == '+') return std::nullopt;
  if (errno != 0) {
    if (outOfRange != nullptr) *outOfRange = errno == ERANGE;
    return std::nullopt;
  }
  return s[0] == '-' ? -v : v;
}

// Null, lists and mappings give empty text, so a caller cannot tell them from an empty string.
std::string toText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // The shortest text that reads back as the same number (1234567.5, not 1.23457e+06).
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return "";
}

bool toBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    // The match is exact: "yes", "on" and "tRUE" all read as false, and so does a text with blanks
    // around it.
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    const std::string s = v.get<std::string>();
    return std::any_of(std::begin(yes), std::end(yes), [&](const char* y) { return s == y; });
  }
  return false;
}

std::optional<int64_t> toIntInRange(const nlohmann::json& v) {
  // Unsigned first: json counts unsigned numbers as integers too.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Converting a double that no int64 holds is undefined; both bounds are exact powers of two.
    double d = v.get<double>();
    // The negated form also refuses NaN, which fails both comparisons. Within the range the cast
    // drops the fraction: 80.9 gives 80.
    if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    bool outOfRange = false;
    auto n = parseIntText(v.get<std::string>(), &outOfRange);
    if (outOfRange) return std::nullopt;
    return n.value_or(0);
  }
  return 0;
}

int64_t toInt(const nlohmann::json& v) { return toIntInRange(v).value_or(0); }

// Gives a pointer into `tree`, good until that tree changes, or nullptr when a part is missing or
// the path runs through something other than a mapping. A key present with a null value counts as
// found.
const nlohmann::json* SettingsStore::lookup(const nlohmann::json& tree, const std::string& key) {
  const nlohmann::json* cur = &tree;
  for (const auto& part : splitKey(key)) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Creates the mappings on the way down. `value` is stored as given, so the keys of a mapping
// passed in must already be lower case for lookup to find them.
void SettingsStore::put(nlohmann::json& tree, const std::string& key, nlohmann::json value) {
  nlohmann::json* cur = &tree;
  auto parts = splitKey(key);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    nlohmann::json& next = (*cur)[parts[i]];
    // A scalar or list in the way is replaced: putting "a.b" when "a" holds 5 discards the 5.
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  (*cur)[parts.back()] = std::move(value);
}

bool SettingsStore::fileHolds(const std::string& key) const {
  const nlohmann::json* v = lookup(file_text_, key);
  return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

void SettingsStore::setDefault(const std::string& key, nlohmann::json value) {
  put(defaults_, key, std::move(value));
}
void SettingsStore::set(const std::string& key, nlohmann::json value) {
  put(overrides_, key, std::move(value));
}

// The members are assigned only after both readings have succeeded, so a failed read leaves the
// earlier file's values in place. A successful one replaces them whole and does not merge.
Status SettingsStore::readFile(const std::string& path, const std::string& format) {
  auto text = fs().readRegularFile(path, kSettingsFileMaxBytes);
  if (!text) return fail(text.error());
  // Read twice: typed for booleans, numbers and lists, and as written for the text getters, so that a
  // password or version written as a number keeps every character.
  auto read = [&](bool asText) -> Result<nlohmann::json> {
    if (format == "json") return parseJSON(*text, JSONReadOptions{asText});
    return yaml::parseFirst(*text, yaml::ReadOptions{asText});
  };
  auto doc = read(false);
  if (!doc) return fail(doc.error());
  auto written = read(true);
  if (!written) return fail(written.error());
  // An empty document parses as null and is taken as a mapping without keys, not as an error.
  if (doc->is_null()) {
    *doc = nlohmann::json::object();
    *written = nlohmann::json::object();
  }
  if (!doc->is_object()) return fail("While parsing config: the settings file must hold a mapping");
  file_values_ = foldKeys(*doc);
  file_text_ = foldKeys(*written);
  file_ = path;
  return {};
}

// The value is always text, whatever type the key has; the getters convert it, so "80" still reads
// as 80 through getInt.
std::optional<nlohmann::json> SettingsStore::fromEnv(const std::string& key) const {
  if (!useEnv_) return std::nullopt;
  const char* v = std::getenv(upper(key).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return nlohmann::json(std::string(v));
}

bool SettingsStore::isSet(const std::string& key) const {
  return lookup(overrides_, key) != nullptr || fromEnv(key).has_value() ||
         lookup(file_values_, key) != nullptr;
}

// The first layer that has the key wins whole: mappings are not merged across layers, and a null
// in the file hides the default.
std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
  if (const auto* v = lookup(overrides_, key)) return *v;
  if (auto e = fromEnv(key)) return e;
  if (const auto* v = lookup(file_values_, key)) return *v;
  if (const auto* v = lookup(defaults_, key)) return *v;
  return std::nullopt;
}

const nlohmann::json* SettingsStore::fileText(const std::string& key) const {
  if (lookup(overrides_, key) != nullptr || fromEnv(key).has_value()) return nullptr;
  return lookup(file_text_, key);
}

std::string SettingsStore::getString(const std::string& key) const {
  // Lists and mappings fail the string test and go on to get, where toText turns them into empty
  // text.
  if (const auto* written = fileText(key); written != nullptr && written->is_string())
    return written->get<std::string>();
  auto v = get(key);
  return v ? toText(*v) : "";
}

bool SettingsStore::getBool(const std::string& key) const {
  auto v = get(key);
  return v ? toBool(*v) : false;
}

int64_t SettingsStore::getInt(const std::string& key) const {
  auto v = get(key);
  if (!v) return 0;
  auto n = toIntInRange(*v);
  if (!n) log::warn("{} is out of range for an integer and reads as 0", key);
  return n.value_or(0);
}

std::vector<std::string> SettingsStore::getStringList(const std::string& key) const {
  std::vector<std::string> out;
  std::optional<nlohmann::json> v;
  if (const auto* written = fileText(key)) {
    v = *written;
  } else {
    v = get(key);
  }
  if (!v) return out;
  if (v->is_array()) {
    // Each entry keeps its place; one that is itself a list or mapping becomes an empty text.
    for (const auto& e : *v) out.push_back(toText(e));
  } else if (v->is_string()) {
    std::istringstream is(v->get<std::string>());
    for (std::string w; is >> w;) out.push_back(w);
  }
  return out;
}

// Merges the layers leaf by leaf through get, so environment overrides show up here as text. A
// variable whose key is in none of the three trees is not listed.
nlohmann::json SettingsStore::allSettings() const {
  std::vector<std::string> keys;
  collectKeys(defaults_, "", keys);
  collectKeys(file_values_, "", keys);
  collectKeys(overrides_, "", keys);
  // unique drops only neighbouring duplicates, so a key present in several layers must be sorted
  // together first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  nlohmann::json out = nlohmann::json::object();
  for (const auto& k : keys) {
    if (auto v = get(k)) put(out, k, *v);
  }
  return out;
}

}  // namespace sw
