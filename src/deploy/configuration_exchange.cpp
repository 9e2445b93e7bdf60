/*
 * Exchanges configuration with the Sensor API and converts the texts on either side of that
 * exchange. The functions that talk to the API take their client from clientOf, which turns a
 * missing client into an error, and wrap a failure with the step it came from. Reading and writing
 * the configuration fetch a token first, handleConfig is given one by its caller, and the
 * soft-sensor push passes none. The converters work on text and values alone: configurationJSON
 * makes a body to post, carriedOptions flattens a returned text, and ConvertSoftSensorConfigFile
 * parses a soft-sensor file.
 */
#include "deploy/configuration_exchange.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "sensorapi/sensor_api_client.h"

namespace sw {
namespace {

// The white space of the soft-sensor pattern's \s: ASCII only, vertical tab excluded.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first value JSON cannot hold, as "unsupported value NaN at a.b[2]"; empty when there is none. The
// tree comes from our readers, so its depth is bounded.
std::string unsupportedValue(const nlohmann::json& v, const std::string& at) {
  // Only floats can be NaN or infinite, so integers, texts, booleans and null fall through to the
  // empty result.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    double d = v.get<double>();
    std::string what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return at.empty() ? "unsupported value " + what
                      : fmt::format("unsupported value {} at {}", what, quote(at));
  }
  // The path grows on the way down: for {"a": {"b": [1, 2, NaN]}} it is "a", then "a.b", then
  // "a.b[2]". The top level has no name, so its keys get no leading dot.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string found = unsupportedValue(it.value(), at.empty() ? it.key() : at + "." + it.key());
      if (!found.empty()) return found;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      std::string found = unsupportedValue(v[i], fmt::format("{}[{}]", at, i));
      if (!found.empty()) return found;
    }
  }
  return "";
}

// The pointer is borrowed: the Sensor keeps ownership, so callers must neither delete it nor keep
// it longer than the Sensor's client lives.
Result<SensorAPIClient*> clientOf(Sensor& sensor) {
  if (!sensor.SensorAPIClient) return fail("no Sensor API client");
  return sensor.SensorAPIClient.get();
}

}  // namespace

Result<std::string> configurationJSON(const nlohmann::json& doc) {
  std::string unsupported = unsupportedValue(doc, "");
  // The check has to come before toJSON, because the encoder reports no error for such a value.
  if (!unsupported.empty()) return fail("error converting YAML to JSON: " + unsupported);
  return toJSON(doc);
}

Result<std::string> GetConfiguration(Sensor& sensor) {
  log::trace("getting configuration from sensor-api");
  auto api = clientOf(sensor);
  if (!api) return fail(wrap("problem getting auth token", api.error()));
  auto token = (*api)->GetAuthToken();
  if (!token) return fail(wrap("problem getting auth token", token.error()));
  auto config = (*api)->GetConfiguration(*token);
  if (!config) return fail(wrap("could not get configuration", config.error()));
  return config;
}

Status PutConfiguration(Sensor& sensor, const std::string& body, std::ostream& out) {
  log::info("applying configuration to API");
  auto api = clientOf(sensor);
  if (!api) return fail(wrap("problem getting auth token", api.error()));
  auto token = (*api)->GetAuthToken();
  if (!token) return fail(wrap("problem getting auth token", token.error()));
  // Nothing is written to `out` on a failure, so "success" appears only after the API accepted the
  // body.
  if (auto st = (*api)->PostConfiguration(*token, body); !st) {
    return fail(wrap("could not hydrate the config with configuration data", st.error()));
  }
  out << "success\n";
  out.flush();
  return {};
}

Status handleConfig(Sensor& sensor, const std::string& token) {
  auto api = clientOf(sensor);
  if (!api) return fail(wrap("could not hydrate config files", api.error()));
  if (auto st = (*api)->PostConfiguration(token, "{}"); !st)
    return fail(wrap("could not hydrate config files", st.error()));
  return {};
}

Status handleSoftSensorConfig(Sensor& sensor) {
  // std::map keeps the names sorted, which is the order the object is written in.
  std::string body = toJSON(nlohmann::json(sensor.SoftSensorConfig));
  std::string path = "/api/configuration/?format=softsensor";
  // Dry-run wins when both options are set: skipIncompatible is then neither sent nor logged. The
  // path already holds a "?", so the extra option joins with "&".
  if (sensor.DeploymentOptions.DryRun) {
    path += "&dryRun=true";
    log::info("dry-run supplied, configuration will not be applied");
  } else if (sensor.DeploymentOptions.SkipIncompatible) {
    log::info("skip-incompatible supplied, invalid configuration will be skipped");
    path += "&skipIncompatible=true";
  }
  auto api = clientOf(sensor);
  if (!api) return fail(wrap("failed to create api request", api.error()));
  auto req = (*api)->NewAPIRequest("POST", path, std::move(body));
  if (!req) return fail(wrap("failed to create api request", req.error()));
  if (auto st = (*api)->SendRequest(*req); !st)
    return fail(wrap("could not hydrate config files", st.error()));
  return {};
}

Result<std::map<std::string, std::string>> ConvertSoftSensorConfigFile(std::string_view text) {
  std::map<std::string, std::string> options;
  size_t start = 0;
  // With "<=" the last line is handled even without a line break. When no break is left, start
  // becomes size + 1, which ends the loop; a text ending in a break gives one more, empty line,
  // which is skipped.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // The greedy leading ".*" of the pattern settles on the last "::"; the name then takes the rest of
    // that word, the blanks after it are skipped and everything else is the value.
    size_t sep = line.rfind("::");
    if (sep == std::string_view::npos) continue;
    // For "a::b::c d" the last "::" is at 4, so the scan starts at 6 and stops at the blank at 7.
    // The name is "a::b::c" and the value, from 8, is "d". A name with nothing after it gets an
    // empty value.
    size_t nameEnd = sep + 2;
    while (nameEnd < line.size() && !isPatternSpace(line[nameEnd])) ++nameEnd;
    size_t valueStart = nameEnd;
    while (valueStart < line.size() && isPatternSpace(line[valueStart])) ++valueStart;
    options[std::string(line.substr(0, nameEnd))] = std::string(line.substr(valueStart));
  }
  return options;
}

Result<std::map<std::string, std::string>> carriedOptions(std::string_view configText) {
  auto parsed = parseJSON(configText);
  if (!parsed) return fail(Error("could not unmarshal config: " + parsed.error().message()));
  // Arrays and bare values are valid JSON but have no option names, so they fail here before the
  // loop asks for keys.
  if (!parsed->is_object()) {
    return fail(Error("could not unmarshal config: json: cannot unmarshal into a map of texts"));
  }
  std::map<std::string, std::string> options;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const nlohmann::json& v = it.value();
    if (v.is_string()) {
      options[it.key()] = v.get<std::string>();
    } else if (v.is_number() || v.is_boolean()) {
      // The JSON text serves as the value: true becomes "true" and 5 becomes "5". Null, arrays and
      // objects go to the warning below.
      options[it.key()] = toJSON(v);
    } else {
      log::warn("not carrying option '{}' into the manifests: its value is {}, not a text, number or boolean",
                printable(it.key()), v.type_name());
    }
  }
  return options;
}

}  // namespace sw
