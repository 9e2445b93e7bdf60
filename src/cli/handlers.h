// Command handlers: each does one command's work on the process-wide Sensor and returns the exit status.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "model/records.h"

namespace sw::cli {

// The parser's way of failing: "Error: " and the text on standard error; returns status 1.
int checkError(const Error& e);
// The logger's way of failing: the text at fatal level on standard error; returns status 1.
int fatal(const Error& e);
int fatal(const std::string& text);

int runInit(const std::string& out, bool all);
int runVersion(bool shortOutput);
int runSensorBootstrap(Sensor& s, const std::string& archive, bool skipPreflight = false);
int runSensorDeploy(Sensor& s, const std::string& softSensorConfig, bool dryRun, bool skipIncompatible,
                    const std::string& archive, bool skipPreflight = false);
// `sensor deploy --plan`: what a deploy would change, printed as text or JSON ("json").
int runSensorDeployPlan(Sensor& s, const std::string& out);
int runSensorStatus(Sensor& s, const std::string& out);
int runSensorLogs(Sensor& s, const std::string& service, const std::string& nameSpace,
                  const std::string& container, bool follow);
int runSensorStop(Sensor& s);
int runSensorPurge(Sensor& s);
int runConfigurationGet(Sensor& s, const std::string& out);
int runConfigurationPut(Sensor& s, const std::string& file);
int runPreflightCommand(Sensor& s, const std::string& out, const std::string& archive);
// `settings` is every settings key with its value, as loaded.
int runSupportBundle(Sensor& s, const nlohmann::json& settings, const std::string& out);

}  // namespace sw::cli
