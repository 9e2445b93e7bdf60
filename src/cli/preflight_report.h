// The preflight report as the operator sees it, and the run that guards bootstrap and deploy.
#pragma once

#include <string>

#include "base/error.h"
#include "install/preflight.h"
#include "model/records.h"

namespace sw::cli {

std::string preflightTable(const PreflightReport& r);
std::string preflightJSON(const PreflightReport& r);
PreflightReport preflightFor(const Sensor& s, const std::string& archive);

// Runs the checks before the host is changed: warnings and failures are logged, and any failure is
// returned as one error naming the failed checks.
Status preflightBeforeInstall(const Sensor& s, const std::string& archive);

}  // namespace sw::cli
