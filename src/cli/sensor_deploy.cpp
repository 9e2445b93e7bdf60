/*
 * Deploys the Sensor, or prints what a deploy would change. Both functions validate the Sensor's
 * attributes before doing any work with it. runSensorDeploy then completes the Sensor in place, as
 * Deploy takes the key path, softsensor configuration and options from there, and calls Deploy
 * only after the archive is chosen and preflight has passed or been skipped.
 */
#include <cstdio>

#include "base/filesystem.h"
#include "base/log.h"
#include "cli/default_archive.h"
#include "cli/handlers.h"
#include "cli/preflight_report.h"
#include "deploy/configuration_exchange.h"
#include "deploy/deploy.h"
#include "deploy/plan.h"
#include "settings/validation.h"

namespace sw::cli {

namespace {
constexpr const char* kCloudInitTailscaleKey = "/run/cloud-init/tailscale_auth_key.txt";
}

int runSensorDeploy(Sensor& s, const std::string& softSensorConfig, bool dryRun, bool skipIncompatible,
                    const std::string& archiveFlag, bool skipPreflight) {
  if (auto st = validateSensor(s); !st) {
    return fatal(fmt::format("Missing required sensor attributes: {}\n", st.error().message()));
  }
  // AuthKey holds the path of a file, not the key itself; a path from the settings takes
  // precedence.
  if (s.Tailscale.AuthKey.empty() && fs().exists(kCloudInitTailscaleKey))
    s.Tailscale.AuthKey = kCloudInitTailscaleKey;
  if (!softSensorConfig.empty()) {
    // Named on the command line: a pipe (-s <(...)) or /dev/stdin is fine, within the size limit.
    auto text = fs().readNamedFile(softSensorConfig, kSoftSensorFileMaxBytes);
    if (!text) return fatal(fmt::format("Failed to find config file: {}\n", text.error().message()));
    auto converted = ConvertSoftSensorConfigFile(*text);
    if (!converted)
      return fatal(fmt::format("Failed to parse softsensor file: {}\n", converted.error().message()));
    s.SoftSensorConfig = std::move(*converted);
    s.DeploymentOptions = DeploymentOptions{skipIncompatible, dryRun};
  } else if (dryRun || skipIncompatible) {
    // The options are stored only together with a softsensor file. Without this refusal, --dry-run
    // alone would be dropped and a real deploy would start.
    return fatal("--dry-run and --skip-incompatible can only be used with --softsensorconfig  (-s)");
  }
  std::string archive = chooseArchive(archiveFlag);
  if (!skipPreflight) {
    if (auto st = preflightBeforeInstall(s, archive); !st) return fatal(st.error());
  }
  if (auto r = Deploy(s, archive); !r) return fatal(r.error());
  log::info("sensor deploy success");
  return 0;
}

int runSensorDeployPlan(Sensor& s, const std::string& out) {
  // Tested first, so a mistyped format fails before the plan is worked out.
  if (out != "text" && out != "json")
    return fatal(fmt::format("unknown output format {}: text or json", out));
  if (auto st = validateSensor(s); !st) {
    return fatal(fmt::format("Missing required sensor attributes: {}\n", st.error().message()));
  }
  auto plan = PlanDeploy(s);
  if (!plan) return fatal(plan.error());
  // dump(2) ends without a newline, so one is added.
  std::string text = out == "json" ? planJSON(*plan).dump(2) + "\n" : planText(*plan);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace sw::cli
