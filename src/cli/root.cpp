/*
 * Builds the sablewirectl command tree and runs one command line through it. Execute may first
 * swap the clock, then builds the tree and hands the arguments to execute. The root's startUp
 * loads the settings into the one ProcessState, and the run lambdas of the sensor operations and
 * of preflight read that same Sensor through state(), so they depend on startUp having succeeded.
 * The lambdas only translate flags into handler arguments, and the handler's return value becomes
 * the exit status.
 */
#include "cli/root.h"

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "cli/completion.h"
#include "cli/handlers.h"
#include "cli/hints.h"
#include "cli/progress_display.h"
#include "install/payloads.h"
#include "settings/settings_load.h"

namespace sw::cli {
namespace {

// The process-wide state of one run: the settings and the Sensor built from them.
struct ProcessState {
  // Kept after start-up because support-bundle puts allSettings() from it into the archive.
  SettingsStore store;
  // Default-constructed until startUp moves the loaded one in. Handlers get it by non-const
  // reference and may change it: runSensorDeploy fills in its Tailscale key path and softsensor
  // configuration.
  Sensor sensor;
};

ProcessState& state() {
  // Built on first use and shared by startUp and the run lambdas, which therefore need no
  // captures.
  static ProcessState s;
  return s;
}

std::unique_ptr<Command> make(std::string use, std::string shortHelp, std::string longHelp = "") {
  // The caller owns the command until it moves it into a parent with add.
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->shortHelp = std::move(shortHelp);
  c->longHelp = std::move(longHelp);
  return c;
}

// `def` is text whatever the kind; the Bool and Count flags here pass an empty one. A shorthand of
// 0 is for flags with a long form only. `persistent` matters where a subcommand reads a flag
// declared on its parent, as `put` does with --file from `configuration`.
Flag flag(std::string name, char shorthand, FlagKind kind, std::string def, std::string help,
          bool persistent) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.defaultValue = std::move(def);
  f.help = std::move(help);
  f.persistent = persistent;
  return f;
}

// The start-up step of every command but `init` and `version`.
int startUp(Command& cmd) {
  ProcessState& ps = state();
  // Only the first word of `use` counts: "logs [service]" gives "logs". Without a space find
  // returns npos and substr takes the whole text. This is set before the settings load, so the
  // name is already in place if loading fails.
  setHintCommand(cmd.use.substr(0, cmd.use.find(' ')));
  // Fills ps.store and returns the Sensor built from it; on failure ps.sensor keeps its default
  // value and the error goes out through fatal.
  auto sensor = loadSettings(cmd.str("config"), ps.store);
  if (!sensor) return fatal(sensor.error());
  ps.sensor = std::move(*sensor);
  // One -v gives debug and two give trace; none, or three and more, leave the level as it was.
  // This comes before the debug line below, which would otherwise be judged by the old level.
  switch (cmd.counted("verbose")) {
    case 1:
      log::setLevel(log::Level::Debug);
      break;
    case 2:
      log::setLevel(log::Level::Trace);
      break;
    default:
      break;
  }
  // Gets the same count as the switch above, because an in-place line is not wanted together with
  // debug or trace output.
  installProgress(cmd.boolean("no-progress"), cmd.counted("verbose"));
  log::debug("settings loaded from {}; distro {}", ps.store.configFileUsed(), ps.sensor.Kubernetes.Distro);
  // Checked after the load because configFileUsed() is asked of the store that loading fills.
  // Settings can thus load without error and the command still stop here with status 1.
  if (!fs().exists(ps.store.configFileUsed())) {
    std::fputs("\nno config file found. did you run 'init'?\n", stdout);
    // Pushes the message out before logHint runs, so that it is not held in the buffer behind
    // whatever the hint writes.
    std::fflush(stdout);
    logHint("no config file found");
    return 1;
  }
  return 0;
}

// One builder for bootstrap and deploy, so both have the same flag name and help; their run
// lambdas look it up as "skip-preflight".
Flag skipPreflightFlag() {
  return flag("skip-preflight", 0, FlagKind::Bool, "",
              "Do not check the host before installing (see sablewirectl preflight)", false);
}

// For commands that only group others. The caller picks the status: a bare `sensor` exits with 1,
// a bare `sensor configuration` with 0.
int printHelp(Command& c, int status) {
  std::fputs(helpText(c).c_str(), stdout);
  return status;
}

}  // namespace

// Each subcommand is completed first and then moved into its parent, after which the local pointer
// must not be used; flags, aliases and run have to be set before the add. The lambdas find flags
// by name at run time, so a renamed flag must also be renamed in the str, boolean or counted call
// that reads it, including those in startUp.
std::unique_ptr<Command> buildCommandTree() {
  auto root = make("sablewirectl", "A CLI tool to manage on-host Sablewire Kestrune and Sensor",
                   "sablewire is a CLI tool to manage the lifecycle of a locally\n"
                   "installed Sablewire Kestrune or Sensor. This tool can be used to create,\n"
                   "destroy, and deploy Kestrune or Sensor.");
  root->hasPreRun = true;
  // Commands below the root get this step unless they set hasPreRun themselves, as init and
  // version do.
  root->persistentPreRun = startUp;
  root->addFlag(flag("config", 0, FlagKind::String, "",
                     "config file (default is /etc/sablewire/sablewirectl.yaml)", true));
  root->addFlag(flag("verbose", 'v', FlagKind::Count, "", "set verbose output.", true));
  root->addFlag(flag("toggle", 't', FlagKind::Bool, "", "Help message for toggle", false));
  root->addFlag(flag("no-progress", 0, FlagKind::Bool, "",
                     "report long waits as log lines every 30s instead of a line that updates in place",
                     true));

  root->add(newCompletionCommand());

  auto init = make(
      "init", "Initialize sablewirectl",
      "Initializes sablewirectl by creating a default config file in the shell's current working directory.\n"
      "\n"
      "When using this tool, sablewirectl will look for a configuration in this order:\n"
      "  - $PWD\n"
      "  - /etc/sablewire/\n"
      "\n"
      "If a configuration file is not found, the tool will exit with an error asking\n"
      "to run this command.");
  // Setting this with no persistentPreRun of its own replaces the root's startUp. Otherwise init
  // would fail with "no config file found" on the very host where it is to create that file.
  init->hasPreRun = true;  // runs without settings
  init->addFlag(flag("out", 'o', FlagKind::String, "", "print config to stdout", true));
  init->addFlag(flag("all", 'a', FlagKind::Bool, "", "print all config values", true));
  init->run = [](Command& c, const std::vector<std::string>&) {
    return runInit(c.str("out"), c.boolean("all"));
  };
  root->add(std::move(init));

  auto sensor = make("sensor", "Sensor operations");
  sensor->run = [](Command& c, const std::vector<std::string>&) { return printHelp(c, 1); };

  auto bootstrap = make("bootstrap", "Bootstrap an instance of Sensor.");
  bootstrap->addFlag(
      flag("archive", 'a', FlagKind::String, "",
           "Bootstrap archive to use. If no archive is supplied, then this command will look for "
           "/opt/sablewire/images.tar.zst and use that if found, otherwise this command will fail.",
           true));
  bootstrap->addFlag(skipPreflightFlag());
  // state() is called when the command runs, not while the tree is being built, so the lambda sees
  // the Sensor that startUp has loaded.
  bootstrap->run = [](Command& c, const std::vector<std::string>&) {
    return runSensorBootstrap(state().sensor, c.str("archive"), c.boolean("skip-preflight"));
  };
  sensor->add(std::move(bootstrap));

  auto cfg = make("configuration", "Configuration of a sensor instance.");
  cfg->aliases = {"cfg"};
  // The default "-" is the value runConfigurationPut takes to mean standard input. This flag and
  // --out are persistent because `put` and `get` read them, not `configuration` itself.
  cfg->addFlag(flag("file", 'f', FlagKind::String, "-",
                    "path to config yaml or json config file. if flag not provided, stdin is used.", true));
  cfg->addFlag(flag("out", 'o', FlagKind::String, "json", "print config to stdout. default json", true));
  cfg->run = [](Command& c, const std::vector<std::string>&) { return printHelp(c, 0); };
  auto put = make(
      "put", "Put configuration to sensor instance. Accepts yaml/json encoded STDIN or yaml/json files.");
  put->run = [](Command& c, const std::vector<std::string>&) {
    return runConfigurationPut(state().sensor, c.str("file"));
  };
  cfg->add(std::move(put));
  auto get = make("get", "Get JSON configuration from a sensor instance and print to STDOUT.");
  get->run = [](Command& c, const std::vector<std::string>&) {
    return runConfigurationGet(state().sensor, c.str("out"));
  };
  cfg->add(std::move(get));
  sensor->add(std::move(cfg));

  auto deploy = make("deploy", "Deploy an instance of Sensor.");
  deploy->addFlag(flag("softsensorconfig", 's', FlagKind::String, "",
                       "Existing softsensor config to use for configuration (optional)", false));
  deploy->addFlag(
      flag("dry-run", 0, FlagKind::Bool, "", "Do not apply configuration, only run validation", false));
  deploy->addFlag(flag("skip-incompatible", 0, FlagKind::Bool, "",
                       "Warning: Validation is not performed, best-effort configuration is attempted and "
                       "incompatible options are skipped",
                       false));
  deploy->addFlag(
      flag("archive", 'a', FlagKind::String, "",
           "Offline archive to use. If no archive is supplied, then this command will look for "
           "/opt/sablewire/images.tar.zst and use that if found, otherwise this command will assume an "
           "online deploy",
           true));
  deploy->addFlag(skipPreflightFlag());
  deploy->addFlag(
      flag("plan", 0, FlagKind::Bool, "",
           "Print what a deploy would change in the cluster and the images it lacks; change nothing", false));
  deploy->addFlag(flag("out", 'o', FlagKind::String, "text", "output format of --plan: text or json", false));
  // The two contradict each other: --dry-run does nothing but validate, while --skip-incompatible
  // goes ahead without validation.
  deploy->exclusiveGroups = {{"dry-run", "skip-incompatible"}};
  deploy->run = [](Command& c, const std::vector<std::string>&) {
    // Decided before anything else, so with --plan the deploy flags such as --dry-run and
    // --archive are not looked at. In turn, --out is read only here.
    if (c.boolean("plan")) return runSensorDeployPlan(state().sensor, c.str("out"));
    return runSensorDeploy(state().sensor, c.str("softsensorconfig"), c.boolean("dry-run"),
                           c.boolean("skip-incompatible"), c.str("archive"), c.boolean("skip-preflight"));
  };
  sensor->add(std::move(deploy));

  auto logs = make("logs [service]", "Print the logs for service.",
                   "Print the logs for a service. If the service has only one container,\n"
                   "the container name is optional.");
  // The run lambda relies on this count: args.at(0) would throw on an empty list.
  logs->exactArgs = 1;
  logs->addFlag(flag("container", 'c', FlagKind::String, "", "Print the logs of this container", true));
  logs->addFlag(flag("namespace", 'n', FlagKind::String, "sablewire-sensor",
                     "The namespace scope for this CLI request", true));
  logs->addFlag(flag("follow", 'f', FlagKind::Bool, "", "Specify if the logs should be streamed", true));
  logs->run = [](Command& c, const std::vector<std::string>& args) {
    return runSensorLogs(state().sensor, args.at(0), c.str("namespace"), c.str("container"),
                         c.boolean("follow"));
  };
  sensor->add(std::move(logs));

  auto purge =
      make("purge", "Purge Sensor installation.",
           "Purge stops and completely removes k3s.\n"
           "- Does not remove bootstrap directory\n"
           "Warning! this is a destructive command. This command removes directories created by sensor "
           "services such as:\n"
           "- zeek bundles\n- suricata rules\n- audit logs\n- kafka schemas\n- custom ca-bundles\n"
           "- certificates\n- pcap-replay files\n");
  purge->run = [](Command&, const std::vector<std::string>&) { return runSensorPurge(state().sensor); };
  sensor->add(std::move(purge));

  auto status = make("status", "Status of Sensor.", "This will tell you the status of the Sensor.");
  status->addFlag(
      flag("out", 'o', FlagKind::String, "tabular", "output format.  One of: (json, yaml, tabular)", true));
  status->run = [](Command& c, const std::vector<std::string>&) {
    return runSensorStatus(state().sensor, c.str("out"));
  };
  sensor->add(std::move(status));

  auto bundle =
      make("support-bundle", "Collect a support bundle.",
           "Collect what support needs to diagnose this host into one .tar.gz: the version report, the\n"
           "settings and the distribution's configuration with every secret replaced, service status\n"
           "and logs, node and pod status, events, the Sensor pods' recent logs, the images in\n"
           "containerd, disk and memory figures and the preflight report. Works with the cluster down.");
  bundle->addFlag(flag("out", 'o', FlagKind::String, "",
                       "file to write (default sablewire-support-HOST-TIME.tar.gz in the current directory)",
                       false));
  // Besides the Sensor the handler gets the raw settings, which it writes into the bundle after
  // redacting them. An empty --out makes it choose a file name itself.
  bundle->run = [](Command& c, const std::vector<std::string>&) {
    return runSupportBundle(state().sensor, state().store.allSettings(), c.str("out"));
  };
  sensor->add(std::move(bundle));

  auto stop = make("stop", "Stop Sensor installation.",
                   "Stop stops the sensor and all related services.\n"
                   "- Does not remove bootstrap directory\n"
                   "- Does not remove any directories created by Sensor services.");
  stop->run = [](Command&, const std::vector<std::string>&) { return runSensorStop(state().sensor); };
  sensor->add(std::move(stop));
  root->add(std::move(sensor));

  auto preflight =
      make("preflight", "Check the host before installing.",
           "Check that this host can run the cluster and the Sensor: root, processor and kernel,\n"
           "free space for the images, the network interfaces of the settings, kernel modules,\n"
           "the ports the cluster binds, other Kubernetes distributions, swap. Nothing is changed.\n"
           "Exits with status 1 when a check fails; warnings do not fail.\n"
           "sensor bootstrap and sensor deploy run the same checks first (--skip-preflight skips them).");
  preflight->addFlag(
      flag("out", 'o', FlagKind::String, "tabular", "output format. One of: (tabular, json)", false));
  preflight->addFlag(
      flag("archive", 'a', FlagKind::String, "",
           "image archive the install will use (default /opt/sablewire/images.tar.zst when present)", false));
  // Keeps the root's startUp, because the checks need the loaded settings, such as the network
  // interfaces.
  preflight->run = [](Command& c, const std::vector<std::string>&) {
    return runPreflightCommand(state().sensor, c.str("out"), c.str("archive"));
  };
  root->add(std::move(preflight));

  auto version = make("version", "Show sablewirectl version");
  // Same effect as for init: the version can be shown on a host that has no config file.
  version->hasPreRun = true;  // runs without settings
  version->addFlag(
      flag("short", 's', FlagKind::Bool, "", "Use shortened output for version information.", false));
  version->run = [](Command& c, const std::vector<std::string>&) { return runVersion(c.boolean("short")); };
  root->add(std::move(version));
  return root;
}

namespace {

// End-to-end tests of a development build run the tool's ten-minute waits and limits on a faster clock
// (SABLEWIRECTL_TEST_TIME_SCALE=200: ten minutes in three seconds). A build that embeds the real
// distribution never reads the variable.
void useTestTimeScale() {
  if (!payloads::k3sExecutable().standIn) return;
  const char* v = std::getenv(kTestTimeScaleEnv);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  double factor = std::strtod(v, &end);
  // The whole text must be a number from 1 to 100000. "200" is accepted; "200x" fails on the
  // leftover character, "0.5" on the range, and "nan" because the negated test is true when both
  // comparisons are false. A rejected value leaves the normal clock in place without a message.
  if (end == v || *end != '\0' || !(factor >= 1 && factor <= 100000)) return;
  // Static, since setClock is given its address and the clock is used long after this function
  // returns.
  static ScaledClock scaled(factor);
  setClock(&scaled);
  log::warn("development build: the clock runs {} times as fast ({})", v, kTestTimeScaleEnv);
}

}  // namespace

int Execute(int argc, char** argv) {
  // Comes first, so that the command's waits and limits are measured on one clock from start to
  // end.
  useTestTimeScale();
  auto root = buildCommandTree();
  // Leaves out the program name in argv[0]. argc must be at least 1, or the range would end before
  // it starts.
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = execute(*root, args);
  // Some handlers, runSensorDeployPlan for one, write to standard output without flushing it
  // themselves.
  std::fflush(stdout);
  return rc;
}

}  // namespace sw::cli
