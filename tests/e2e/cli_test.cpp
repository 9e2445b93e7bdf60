// The command line as an operator meets it: exit statuses, which stream carries what, help and parser errors.
#include <gtest/gtest.h>

#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

// Just an API password, with the other keys left unset. These settings must still pass the deploy
// validation: the `missing.cfg` case of DeployFlagRulesBeforeAnythingIsDeployed uses them and
// expects the run to get as far as opening that file.
const char* kMinimalSettings = "sensor:\n  api:\n    password: hunter2-secret\n";

// Places `yaml` at the path the tool names in its own messages. The sandbox is returned by value,
// so a test can still add environment entries or further files to its copy before running the
// tool.
Sandbox withSettings(const std::string& yaml = kMinimalSettings) {
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {yaml, 0600};
  return sb;
}

// A bare `sensor` prints its help to standard output but exits 1, while a bare `sensor
// configuration` exits 0. `cfg` has to give the same text as `configuration`, which pins it as an
// alias.
TEST(CommandLine, HelpAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* inStdout;
  } cases[] = {
      {{"sensor"}, 1, "Sensor operations"},
      {{"sensor", "configuration"}, 0, "Configuration of a sensor instance."},
      {{"sensor", "cfg"}, 0, "Configuration of a sensor instance."},
      {{"-t"}, 0, "sablewire is a CLI tool to manage the lifecycle"},
      {{}, 0, "Available Commands:"},
      {{"sensor", "status", "--help"},
       0,
       "output format.  One of: (json, yaml, tabular) (default \"tabular\")"},
      {{"help", "sensor", "logs"}, 0, "Print the logs for a service. If the service has only one container,"},
  };
  for (const auto& c : cases) {
    // With settings present for the sensor commands; none for the help ones is tested below.
    RunResult r = runTool(c.args, withSettings());
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.out.find(c.inStdout), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.out;
  }
}

// These mistakes exit 1 like a bare `sensor`, but here the usage text belongs on standard error.
// `-t` is accepted at the root in the test above and must be unknown after `sensor status`, so the
// flag is not inherited by subcommands.
TEST(CommandLine, ParserErrorsGoToStandardErrorWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"sensor", "logs"}, "Error: accepts 1 arg(s), received 0"},
      {{"sensor", "logs", "a", "b"}, "Error: accepts 1 arg(s), received 2"},
      {{"sensor", "status", "-t"}, "Error: unknown shorthand flag: 't' in -t"},
      {{"sensor", "nope"}, "Error: unknown command \"nope\" for \"sablewirectl sensor\""},
      {{"--bogus"}, "Error: unknown flag: --bogus"},
      {{"sensor", "status", "-o"}, "Error: flag needs an argument: 'o' in -o"},
  };
  for (const auto& c : cases) {
    // No settings file: the argument rules are checked before the settings are read.
    RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    // An empty standard output means a caller that captures it never takes usage text for results.
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }
}

// The same arguments run twice to fix the order of the checks. Without settings the configuration
// error comes first; with them the run gets past loading and only then fails on the flag group.
// Argument counts differ: they are checked before any settings are read.
TEST(CommandLine, ExclusiveDeployFlagsRejectedAfterSettingsLoad) {
  RunResult noSettings = runTool({"sensor", "deploy", "--dry-run", "--skip-incompatible"});
  EXPECT_EQ(noSettings.status, 1);
  EXPECT_NE(noSettings.err.find("error parsing config file"), std::string::npos) << noSettings.err;

  RunResult r = runTool({"sensor", "deploy", "--dry-run", "--skip-incompatible"}, withSettings());
  EXPECT_EQ(r.status, 1);
  // This line shows that the file was found before the flags were refused.
  EXPECT_NE(r.err.find("using config file: /etc/sablewire/sablewirectl.yaml"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: if any flags in the group [dry-run skip-incompatible] are set"),
            std::string::npos)
      << r.err;
}

TEST(CommandLine, VerbosityCountsOnlyOneOrTwo) {
  // A missing installer makes `sensor stop` fail right after the start-up step: enough to see the level.
  struct Case {
    const char* flag;
    bool debug;
  } cases[] = {{"-v", true}, {"-vv", true}, {"-vvv", false}};
  for (const auto& c : cases) {
    RunResult r =
        runTool({c.flag, "sensor", "stop"}, withSettings("sensor:\n  kubernetes:\n    distro: rke3\n"));
    EXPECT_EQ(r.status, 1);
    // Comparing for equality tests both directions. For `-vvv` neither word is found, so the left
    // side is false and matches `debug` = false; a plain search for DEBUG would leave that case
    // untested.
    EXPECT_EQ(r.err.find("DEBUG") != std::string::npos || r.err.find("TRACE") != std::string::npos, c.debug)
        << c.flag << "\n"
        << r.err;
  }
}

// The message must list the searched directories, here just `/etc/sablewire/`, and nothing may
// appear on standard output.
TEST(CommandLine, StartupWithoutSettingsFileIsFatal) {
  RunResult r = runTool({"sensor", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FATAL error parsing config file:  'Config File \"sablewirectl.yaml\" Not Found in "
                       "\"[/etc/sablewire/]\"'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, SettingsInWorkingDirectoryAreNotSearched) {
  std::string cwd = makeTempDir("cwd-settings");
  // The name is the one the tool looks for and the content is usable, so "Not Found" can only mean
  // that the working directory was not searched.
  writeText(cwd + "/sablewirectl.yaml", kMinimalSettings);
  Sandbox sb;
  sb.cwd = cwd;
  RunResult r = runTool({"sensor", "stop"}, sb);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not Found in"), std::string::npos) << r.err;
}

// The extension decides whether a file is accepted: `site.conf` holds valid YAML and is still
// refused. For the other two, the installer error quoting `rke3` proves that the value was really
// parsed from the file, not merely that the file was opened.
TEST(CommandLine, ExplicitConfigByExtension) {
  std::string cwd = makeTempDir("cwd-ext");
  writeText(cwd + "/site.yml", "sensor:\n  kubernetes:\n    distro: rke3\n");
  writeText(cwd + "/site.conf", "sensor: {}\n");
  writeText(cwd + "/site.json", "{\"sensor\": {\"kubernetes\": {\"distro\": \"rke3\"}}}");
  Sandbox sb;
  sb.cwd = cwd;
  RunResult yml = runTool({"--config", "./site.yml", "sensor", "stop"}, sb);
  EXPECT_NE(yml.err.find("using config file: ./site.yml"), std::string::npos) << yml.err;
  EXPECT_NE(yml.err.find("no installer for distro \"rke3\""), std::string::npos) << yml.err;
  RunResult json = runTool({"--config", "site.json", "sensor", "stop"}, sb);
  EXPECT_NE(json.err.find("no installer for distro \"rke3\""), std::string::npos) << json.err;
  RunResult conf = runTool({"--config", "./site.conf", "sensor", "stop"}, sb);
  EXPECT_EQ(conf.status, 1);
  EXPECT_NE(conf.err.find("error parsing config file: ./site.conf 'Unsupported Config Type \"conf\"'"),
            std::string::npos)
      << conf.err;
}

// Each case fails at a later stage than the one before: the YAML does not parse, then a scalar
// does not decode into `allow_ports`, then a well-formed file is refused for its runtime value.
TEST(CommandLine, BadSettingsFilesEndWithFatalMessage) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"sensor: [unclosed\n", "error parsing config file: /etc/sablewire/sablewirectl.yaml '"},
      {"sensor:\n  kubernetes:\n    allow_ports: just-text\n",
       "error unmarshalling 'sensor.kubernetes.allow_ports' 1 error(s) decoding:"},
      {"sensor:\n  kubernetes:\n    runtime: docker\n",
       "sensor.kubernetes.runtime = docker is no longer supported.\n\n\t\t\tTo migrate:\n\t\t\t- Run "
       "'sablewirectl "
       "sensor stop'"},
  };
  for (const auto& c : cases) {
    RunResult r = runTool({"sensor", "stop"}, withSettings(c.yaml));
    EXPECT_EQ(r.status, 1) << c.yaml;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.yaml << "\n" << r.err;
  }
  // Another case of the runtime name is not refused.
  RunResult other = runTool({"sensor", "stop"},
                            withSettings("sensor:\n  kubernetes:\n    runtime: Docker\n    distro: x\n"));
  // Only the absence of the refusal is checked; the run may still end for another reason, such as
  // the distro `x`.
  EXPECT_EQ(other.err.find("no longer supported"), std::string::npos) << other.err;
}

TEST(CommandLine, EnvironmentOverridesAndDeprecatedKeys) {
  Sandbox sb = withSettings(
      "sensor:\n  install_k3s: false\n  bootstrap:\n    mode: x\n  kubernetes:\n    distro: k3s\n");
  // The variable is the settings key in upper case with its dots kept. The file says `k3s`, so an
  // error naming `rke3` shows that the environment won.
  sb.env = {"SENSOR.KUBERNETES.DISTRO=rke3"};
  RunResult r = runTool({"sensor", "stop"}, sb);
  EXPECT_NE(r.err.find("no installer for distro \"rke3\""), std::string::npos) << r.err;
  // Both notices appear in a run that also reaches the installer lookup, so deprecated keys warn
  // without stopping the tool.
  EXPECT_NE(r.err.find("sensor.install_k3s is DEPRECATED. use sensor.kubernetes.install instead"),
            std::string::npos);
  EXPECT_NE(r.err.find("sensor.bootstrap.mode is DEPRECATED and no longer used and is safe to remove"),
            std::string::npos);
}

TEST(CommandLine, DeployFlagRulesBeforeAnythingIsDeployed) {
  struct Case {
    std::vector<std::string> args;
    std::string settings;
    const char* message;
  } cases[] = {
      {{"sensor", "deploy", "--dry-run"},
       kMinimalSettings,
       "--dry-run and --skip-incompatible can only be used with --softsensorconfig  (-s)"},
      {{"sensor", "deploy", "--skip-incompatible"},
       kMinimalSettings,
       "can only be used with --softsensorconfig"},
      {{"sensor", "deploy", "-s", "missing.cfg"},
       kMinimalSettings,
       "Failed to find config file: open missing.cfg: no such file or directory"},
      {{"sensor", "deploy"},
       "sensor:\n  kubernetes:\n    distro: rke3\n",
       "Missing required sensor attributes: Key: 'Sensor.Kubernetes.Distro' Error:Field validation for "
       "'Distro' "
       "failed on the 'oneof' tag\n"},
      // Validation comes before the soft-sensor file is read.
      {{"sensor", "deploy", "-s", "missing.cfg"},
       "sensor:\n  release_channel: nightly\n",
       "Key: 'Sensor.Kubernetes.RegistryConfig.ReleaseChannel' Error:Field validation for 'ReleaseChannel' "
       "failed on "
       "the 'oneof' tag\nKey: 'Sensor.Installer.KubeInstallConfig.Kubernetes.RegistryConfig.ReleaseChannel'"},
  };
  // Messages are matched as substrings, which lets the second case give only the tail of the text
  // that the first case spells out. In the last case one bad value, `nightly`, is reported under
  // two keys, separated by a newline.
  for (const auto& c : cases) {
    RunResult r = runTool(c.args, withSettings(c.settings));
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
  }
}

TEST(CommandLine, PasswordsNeverReachTheLog) {
  std::string settings =
      "sensor:\n  api:\n    password: hunter2-secret\n  bootstrap:\n    credentials:\n      "
      "registry_password: "
      "reg-secret-pw\n  kubernetes:\n    distro: rke3\n";
  // `-vv` is the most verbose setting that still prints debug output, as `-vvv` prints none. The
  // distro `rke3` fails validation, so the run ends before anything is deployed.
  RunResult r = runTool({"-vv", "sensor", "deploy"}, withSettings(settings));
  EXPECT_EQ(r.err.find("hunter2-secret"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reg-secret-pw"), std::string::npos) << r.err;
}

TEST(CommandLine, PurgeRefusedOnAppliance) {
  Sandbox sb = withSettings();
  // The settings name no distro, so `dorvan` in the refusal comes from this file being present.
  // Its content ends in a newline and spaces, which must not prevent the match.
  sb.files["/etc/oskava-deployment-branch"] = {"testing\n  "};
  RunResult r = runTool({"sensor", "purge"}, sb);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("purge not supported on distro: dorvan"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace sw::e2e
