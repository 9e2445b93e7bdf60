// The `sensor status` report: asks the Sensor API for system facts and services, judges health, renders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "sensorapi/api_responses.h"

// In a namespace of its own: `Status` is the report's name and also the base result type of `sw`.
namespace sw::report {

struct SystemStatus {
  SystemStatusInformationResponse SystemInformation;
  std::vector<SystemStatusServicesResponse> CoreServices;
  std::vector<SystemStatusServicesResponse> Exporters;
};

struct StatusReport {
  // Present whenever the API calls succeeded, also together with an error (the report is still printed).
  std::optional<std::string> Buffer;
  std::optional<Error> Err;
};

// Format "json", "yaml" or "tabular" (exact, case-sensitive). Errors: the API failures, "unsupported output
// type" (empty buffer), "system not healthy" (full report; it takes the place of any rendering error).
StatusReport Status(Sensor& sensor, const std::string& format);

Result<std::string> jsonPrinter(const SystemStatus& s);
Result<std::string> yamlPrinter(const SystemStatus& s);
Result<std::string> tabularPrinter(const SystemStatusInformationResponse& info,
                                   const std::vector<SystemStatusServicesResponse>& core,
                                   const std::vector<SystemStatusServicesResponse>& exporters);
// Service names and information values come from the API: they pass through `printable` (base/utf8.h), so
// an answer cannot clear the screen, retitle the terminal or add lines.
std::string servicesPrinter(const std::vector<SystemStatusServicesResponse>& services);

// Colour of the table: off under NO_COLOR (any value), TERM=dumb or when standard output is not a terminal.
bool colourWanted(const char* noColor, const char* term, bool stdoutIsTerminal);
// Decided from the environment on first use, then fixed for the run.
bool colourEnabled();
// For tests: fixes the decision.
void setColourEnabled(bool on);

}  // namespace sw::report
