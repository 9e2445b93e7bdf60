/*
 * Logs in to the Sensor API, fetches the system facts and the services with that one token, sorts
 * the services into core and exporters, and renders the result as JSON, YAML or a terminal table.
 * JSON and YAML share one ordered document builder, while the table is written line by line.
 * Health is judged from the service states and not from the rendering, so an unhealthy system
 * still yields its report. The colour decision sits in a process-wide atomic that the table's rows
 * consult.
 */
#include "sensorapi/status_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "sensorapi/sensor_api_client.h"

namespace sw::report {
namespace {

using nlohmann::ordered_json;

constexpr int kLabelWidth = 20;
constexpr int kGreen = 32;
constexpr int kRed = 31;

// -1: not decided yet.
std::atomic<int> g_colour{-1};

// The escape codes wrap just the word, so with colour off the output is the plain text, fit for a
// pipe or a file.
std::string paint(int code, const std::string& word) {
  if (!colourEnabled()) return word;
  return fmt::format("\x1b[{}m{}\x1b[0m", code, word);
}

template <class Record>
ordered_json recordJSON(const Record& r, const std::vector<FieldSpec<Record>>& fields, bool yamlKeys) {
  // An ordered object keeps insertion order, so the keys come out in the order of the field table.
  ordered_json o = ordered_json::object();
  for (const auto& f : fields) {
    const std::string& v = r.*(f.member);
    // An empty value drops its key where the field table asks for it; otherwise the key stays,
    // with an empty text.
    if (f.omitEmpty && v.empty()) continue;
    o[yamlKeys ? f.yamlKey : f.jsonKey] = v;
  }
  return o;
}

// `emptyAsNull`: the JSON report writes an empty list as null, the YAML one as [].
ordered_json servicesJSON(const std::vector<SystemStatusServicesResponse>& list, bool yamlKeys,
                          bool emptyAsNull) {
  if (list.empty() && emptyAsNull) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : list) a.push_back(recordJSON(s, serviceFields(), yamlKeys));
  return a;
}

ordered_json reportJSON(const SystemStatus& s, bool yaml) {
  ordered_json o = ordered_json::object();
  o["SystemInformation"] = recordJSON(s.SystemInformation, informationFields(), yaml);
  o["CoreServices"] = servicesJSON(s.CoreServices, yaml, !yaml);
  o["Exporters"] = servicesJSON(s.Exporters, yaml, !yaml);
  return o;
}

void writeLabelLine(std::string& out, const std::string& label, const std::string& value) {
  // The width is a minimum: an 8-character label gets 12 spaces before the colon, while one longer
  // than 20 is not cut and pushes its colon to the right.
  out += fmt::format("  {:<{}}: {}\n", label, kLabelWidth, value);
}

}  // namespace

bool colourWanted(const char* noColor, const char* term, bool stdoutIsTerminal) {
  if (noColor != nullptr) return false;
  // An unset TERM does not rule colour out; the terminal test then decides.
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return stdoutIsTerminal;
}

bool colourEnabled() {
  int v = g_colour.load();
  if (v < 0) {
    v = colourWanted(std::getenv("NO_COLOR"), std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1) ? 1 : 0;
    int expected = -1;
    // If another thread or setColourEnabled stored a decision meanwhile, the exchange fails and
    // puts that stored value in `expected`. Taking it over keeps all callers on one answer.
    if (!g_colour.compare_exchange_strong(expected, v)) v = expected;
  }
  return v == 1;
}

void setColourEnabled(bool on) { g_colour = on ? 1 : 0; }

Result<std::string> jsonPrinter(const SystemStatus& s) { return toJSON(reportJSON(s, false), 2) + "\n"; }

Result<std::string> yamlPrinter(const SystemStatus& s) {
  yaml::EmitOptions o;
  o.indent = 2;
  o.sortKeys = false;
  o.documentStart = false;
  return yaml::emit(reportJSON(s, true), o);
}

std::string servicesPrinter(const std::vector<SystemStatusServicesResponse>& services) {
  std::string out;
  for (const auto& s : services) {
    writeLabelLine(out, printable(s.Name),
                   s.Status == "Running" ? paint(kGreen, "Ok") : paint(kRed, "Failed"));
  }
  return out;
}

Result<std::string> tabularPrinter(const SystemStatusInformationResponse& info,
                                   const std::vector<SystemStatusServicesResponse>& core,
                                   const std::vector<SystemStatusServicesResponse>& exporters) {
  std::string out = "System Information:\n";
  for (const auto& f : informationFields()) {
    const std::string& v = info.*(f.member);
    if (!v.empty()) writeLabelLine(out, f.name, printable(v));
  }
  out += "Core Services:\n";
  out += servicesPrinter(core);
  out += "Exporters:\n";
  out += servicesPrinter(exporters);
  return out;
}

StatusReport Status(Sensor& sensor, const std::string& format) {
  StatusReport r;
  if (!sensor.SensorAPIClient) {
    r.Err = Error("problem getting auth token: no Sensor API client");
    return r;
  }
  SensorAPIClient& api = *sensor.SensorAPIClient;
  auto token = api.GetAuthToken();
  if (!token) {
    r.Err = wrap("problem getting auth token", token.error());
    return r;
  }
  auto info = api.GetSystemStatusInformation(*token);
  if (!info) {
    r.Err = wrap("error getting system status information", info.error());
    return r;
  }
  auto services = api.GetSystemStatusServices(*token);
  if (!services) {
    r.Err = wrap("error getting system status services", services.error());
    return r;
  }

  // Stays true for an empty service list: health is lost only through a service that is not
  // "Running".
  bool healthy = true;
  SystemStatus s;
  s.SystemInformation = std::move(*info);
  for (const auto& svc : *services) {
    if (svc.Status != "Running") healthy = false;
    // The shown name is taken from App, not from the record's own Name. A Group other than exactly
    // "Exporters", an empty one included, lands in the core list.
    SystemStatusServicesResponse entry;
    entry.Name = svc.App;
    entry.Status = svc.Status;
    (svc.Group == "Exporters" ? s.Exporters : s.CoreServices).push_back(std::move(entry));
  }

  // The format is looked at only now, so an unknown one still costs the login and both requests.
  Result<std::string> rendered = std::string();
  if (format == "json") {
    rendered = jsonPrinter(s);
  } else if (format == "yaml") {
    rendered = yamlPrinter(s);
  } else if (format == "tabular") {
    rendered = tabularPrinter(s.SystemInformation, s.CoreServices, s.Exporters);
  } else {
    rendered = fail("unsupported output type");
  }
  // A failed rendering gives an empty text rather than no buffer, which tells it apart from an API
  // failure. The move takes the text alone, so `rendered` can still be tested below.
  r.Buffer = rendered ? std::move(*rendered) : std::string();
  if (!healthy) {
    r.Err = Error("system not healthy");
  } else if (!rendered) {
    r.Err = rendered.error();
  }
  return r;
}

}  // namespace sw::report
