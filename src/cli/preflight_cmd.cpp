/*
 * Runs the host checks and reports them in two ways. runPreflightCommand prints the whole report
 * as a table or JSON and turns it into an exit status; preflightBeforeInstall logs each check and
 * returns the failures as one error. Both get their report from preflightFor, so the same archive
 * leads to the same input.
 */
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cli/default_archive.h"
#include "cli/handlers.h"
#include "cli/preflight_report.h"
#include "install/preflight.h"

namespace sw::cli {

std::string preflightTable(const PreflightReport& r) {
  // 5 is the length of "CHECK", so short names can't push the heading out of line; "STATUS" sets
  // the next column to 6.
  size_t width = 5;
  for (const auto& c : r.checks) width = std::max(width, c.name.size());
  std::string out = fmt::format("{:<{}}  {:<6}  {}\n", "CHECK", width, "STATUS", "REASON");
  for (const auto& c : r.checks) {
    out += fmt::format("{:<{}}  {:<6}  {}\n", c.name, width, checkStatusName(c.status), printable(c.reason));
  }
  out += fmt::format("\npassed: {}, warnings: {}, failed: {}\n", r.count(CheckStatus::Pass),
                     r.count(CheckStatus::Warn), r.count(CheckStatus::Fail));
  return out;
}

std::string preflightJSON(const PreflightReport& r) {
  // ordered_json keeps insertion order, so result is printed ahead of checks.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& c : r.checks) {
    checks.push_back(
        {{"name", c.name}, {"status", checkStatusName(c.status)}, {"reason", printable(c.reason)}});
  }
  // The worst status decides: one failure and two warnings give "fail", two warnings alone "warn".
  const char* result = r.failed() ? "fail" : r.count(CheckStatus::Warn) > 0 ? "warn" : "pass";
  nlohmann::ordered_json j;
  j["result"] = result;
  j["checks"] = std::move(checks);
  return toJSON(j, 2);
}

PreflightReport preflightFor(const Sensor& s, const std::string& archive) {
  return runPreflight(preflightInputFor(s.Kubernetes, s.API, archive));
}

int runPreflightCommand(Sensor& s, const std::string& out, const std::string& archiveFlag) {
  if (out != "tabular" && out != "json") return checkError(Error("unsupported output type"));
  PreflightReport r = preflightFor(s, chooseArchive(archiveFlag));
  // The table ends with its own newline; the JSON needs one added.
  std::string text = out == "json" ? preflightJSON(r) + "\n" : preflightTable(r);
  std::fputs(text.c_str(), stdout);
  // Warnings alone still exit with 0.
  return r.failed() ? 1 : 0;
}

// The archive is used as passed; unlike runPreflightCommand, this doesn't call chooseArchive.
Status preflightBeforeInstall(const Sensor& s, const std::string& archive) {
  PreflightReport r = preflightFor(s, archive);
  std::vector<std::string> failures;
  // Goes through the whole report before returning, so one run shows every failed check.
  for (const auto& c : r.checks) {
    std::string line = fmt::format("preflight: {}: {}", c.name, printable(c.reason));
    switch (c.status) {
      case CheckStatus::Pass:
        log::debug("{}", line);
        break;
      case CheckStatus::Warn:
        log::warn("{}", line);
        break;
      case CheckStatus::Fail:
        log::error("{}", line);
        failures.push_back(c.name);
        break;
    }
  }
  if (failures.empty()) return {};
  return fail(
      fmt::format("preflight failed ({}); nothing was changed. Fix the host, or run again with "
                  "--skip-preflight to go ahead anyway",
                  fmt::join(failures, ", ")));
}

}  // namespace sw::cli
