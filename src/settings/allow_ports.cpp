/*
 * Turns the loosely typed value of one setting into typed host-port records. The value is first
 * brought to list form, then each mapping is walked key by key, with text fields and the port
 * following their own conversion rules. Decoding errors are gathered across the whole list, and a
 * single one fails the call, so no partial list is returned.
 */
#include "settings/allow_ports.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "settings/settings_store.h"

namespace sw {
namespace {

// These names go into the decoding errors: the list [5] gives "'[0]' expected a map, got 'int'".
const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::array:
      return "slice";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "invalid";
  }
}

std::string lower(std::string s) {
  // Taking the character as unsigned matters: std::tolower is undefined for negative values other
  // than EOF, which bytes above 127 could be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Text fields take scalars as their text; anything else cannot be decoded.
bool decodeText(const nlohmann::json& v, std::string& out) {
  // Null counts as success and leaves `out` at the value it had.
  if (v.is_null()) return true;
  if (v.is_array() || v.is_object()) return false;
  out = toText(v);
  return true;
}

}  // namespace

Result<std::vector<FelixConfigurationFailsafeInboundHostPorts>> decodeAllowPorts(
    const nlohmann::json& value) {
  std::vector<FelixConfigurationFailsafeInboundHostPorts> out;
  // Must come before the wrapping below, which would turn null into a list of one null and so into
  // one default record.
  if (value.is_null()) return out;
  nlohmann::json list = value.is_array() ? value : nlohmann::json::array({value});
  std::vector<std::string> errors;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    std::string at = fmt::format("[{}]", i);
    // A null item still counts: [null] gives one record with default fields.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      errors.push_back(fmt::format("'{}' expected a map, got '{}'", at, kindName(item)));
      continue;
    }
    FelixConfigurationFailsafeInboundHostPorts rec;
    // Keys differing only in case fill the same field and the last one wins. The object iterates
    // in byte order, so "port" beats "Port" and "PORT".
    for (auto it = item.begin(); it != item.end(); ++it) {
      std::string k = lower(it.key());
      const auto& v = it.value();
      if (k == "protocol" || k == "net") {
        if (!decodeText(v, k == "protocol" ? rec.Protocol : rec.Net)) {
          errors.push_back(fmt::format("'{}.{}' expected type 'string', got unconvertible type '{}'", at,
                                       it.key(), kindName(v)));
        }
      } else if (k == "port") {
        if (v.is_string()) {
          bool outOfRange = false;
          auto n = parseIntText(v.get<std::string>(), &outOfRange);
          // An empty text is let through without an error.
          if (!n && !v.get<std::string>().empty()) {
            errors.push_back(fmt::format("cannot parse '{}.{}' as int: strconv.ParseInt: parsing {}: {}", at,
                                         it.key(), quote(v.get<std::string>()),
                                         outOfRange ? "value out of range" : "invalid syntax"));
          }
          rec.Port = n.value_or(0);
        } else if (v.is_number() || v.is_boolean() || v.is_null()) {
          // An out-of-range number is only warned about and reads as 0, whereas the same number
          // written as text is an error.
          auto n = toIntInRange(v);
          if (!n)
            log::warn("sensor.kubernetes.allow_ports{}.{} is out of range for an integer and reads as 0", at,
                      it.key());
          rec.Port = n.value_or(0);
        } else {
          errors.push_back(fmt::format("'{}.{}' expected type 'int', got unconvertible type '{}'", at,
                                       it.key(), kindName(v)));
        }
      }
    }
    // A record with errors is added too, but the check below then discards the whole list.
    out.push_back(rec);
  }
  if (!errors.empty()) {
    std::string text = fmt::format("{} error(s) decoding:\n", errors.size());
    for (const auto& e : errors) text += "\n* " + e;
    return fail(text);
  }
  return out;
}

}  // namespace sw
