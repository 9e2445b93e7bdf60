// The command tree's parser, in process: the real tree of commands and flags, with every handler and the
// start-up step replaced by a recorder, so each case shows which command ran with which arguments and flags.
#include "cli/command_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cli/root.h"

namespace sw::cli {
namespace {

struct Outcome {
  int status = 0;
  std::string ran;  // "<path> [args] flag=value ...", empty when no handler ran
  std::string out;
  std::string err;
};

// Flags given on the command line, the command's own first, then the inherited ones.
std::string givenFlags(const Command& c) {
  // The walk starts at the command and climbs through its parents, and within one command the
  // order is that of its flag list, not of the command line. `sensor logs -fc ctr svc` gives f
  // first, yet the text reads "container=ctr follow=true".
  std::vector<std::string> out;
  for (const Command* p = &c; p != nullptr; p = p->parent) {
    for (const auto& f : p->flags) {
      // A flag left at its default is skipped, so the expected strings name only what the
      // arguments set. An ancestor's flag counts only when it is persistent, because a command
      // does not inherit the others.
      if (f.changed && (p == &c || f.persistent)) out.push_back(f.name + "=" + f.value);
    }
  }
  return fmt::format("{}", fmt::join(out, " "));
}

// Replaces the handler of each command below and including `c`, so no real action can run from a
// test. A command without a handler keeps none; giving it one would make a bare group or the root
// record a run where the table expects help. The new handlers hold `ran` by reference, so that
// string must stay alive as long as the tree can be executed.
void record(Command& c, std::string& ran) {
  for (auto& child : c.children) record(*child, ran);
  if (!c.run) return;
  c.run = [&ran](Command& cmd, const std::vector<std::string>& args) {
    // With no flags given, the format leaves a space after the bracket, as in "sablewirectl sensor
    // status [] ". The trim below removes it, so expected strings can end at the bracket.
    ran = fmt::format("{} [{}] {}", cmd.path(), fmt::join(args, ","), givenFlags(cmd));
    while (!ran.empty() && ran.back() == ' ') ran.pop_back();
    return 0;
  };
}

// Each call builds a new tree, so flag values parsed in one case cannot show up in the next. Both
// streams are captured just around `execute`, and both captures are ended before returning,
// because GoogleTest allows only one open capture per stream.
Outcome run(const std::vector<std::string>& args) {
  Outcome o;
  auto root = buildCommandTree();
  root->persistentPreRun = [](Command&) { return 0; };  // no settings are read here
  record(*root, o.ran);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.status = execute(*root, args);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// The rows cover how values attach to flags. In `-fcctr`, f takes no value and c takes the rest of
// the cluster, "ctr"; `-vv` counts to 2, while `-v=3` sets the number outright. Repeats add up
// across positions, so `-v sensor stop --verbose` also gives 2. The last row breaks a rule about
// two flags together, though each is valid alone.
TEST(CommandTree, FlagsValuesAndCommandsTable) {
  struct Case {
    std::vector<std::string> args;
    const char* ran;  // the recorded run; empty: none ran and `message` is the first line of standard error
    // Left out for rows that succeed. A row with both strings empty, such as `-t=0`, means that no
    // handler runs and that this is still no error.
    const char* message = "";
  } cases[] = {
      {{"--config=/x/s.yaml", "sensor", "status"}, "sablewirectl sensor status [] config=/x/s.yaml"},
      {{"sensor", "status", "-o=json"}, "sablewirectl sensor status [] out=json"},
      {{"sensor", "status", "-ojson"}, "sablewirectl sensor status [] out=json"},
      {{"sensor", "status", "--out", "yaml"}, "sablewirectl sensor status [] out=yaml"},
      {{"sensor", "logs", "-fc", "ctr", "svc"}, "sablewirectl sensor logs [svc] container=ctr follow=true"},
      {{"sensor", "logs", "-fcctr", "svc"}, "sablewirectl sensor logs [svc] container=ctr follow=true"},
      {{"-vv", "sensor", "stop"}, "sablewirectl sensor stop [] verbose=2"},
      {{"-v", "sensor", "stop", "--verbose"}, "sablewirectl sensor stop [] verbose=2"},
      {{"--verbose=2", "sensor", "stop"}, "sablewirectl sensor stop [] verbose=2"},
      {{"-v=3", "sensor", "stop"}, "sablewirectl sensor stop [] verbose=3"},
      {{"--verbose=x", "sensor", "stop"},
       "",
       "Error: invalid argument \"x\" for \"-v, --verbose\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"--verbose=", "sensor", "stop"},
       "",
       "Error: invalid argument \"\" for \"-v, --verbose\" flag: strconv.ParseInt: parsing \"\": invalid "
       "syntax"},
      {{"--verbose=99999999999", "sensor", "stop"},
       "",
       "Error: invalid argument \"99999999999\" for \"-v, --verbose\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"--toggle=maybe"},
       "",
       "Error: invalid argument \"maybe\" for \"-t, --toggle\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid "
       "syntax"},
      {{"-t=0"}, ""},  // the root has no handler: help, no error
      {{"version", "--short=T"}, "sablewirectl version [] short=true"},
      {{"sensor", "deploy", "--dry-run=yes"},
       "",
       "Error: invalid argument \"yes\" for \"--dry-run\" flag: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      // After "--" everything is an argument, even what looks like a flag or help.
      {{"sensor", "logs", "--", "-svc"}, "sablewirectl sensor logs [-svc]"},
      {{"sensor", "logs", "-n", "ns", "--", "--help"}, "sablewirectl sensor logs [--help] namespace=ns"},
      {{"--", "sensor", "status"}, "", "Error: unknown command \"sensor\" for \"sablewirectl\""},
      // A flag value that names a command stays the value.
      {{"--config", "sensor", "sensor", "status"}, "sablewirectl sensor status [] config=sensor"},
      {{"sensor", "configuration", "-f", "put", "get"}, "sablewirectl sensor configuration get [] file=put"},
      {{"sensor", "configuration", "-vf", "put", "get"},
       "sablewirectl sensor configuration get [] file=put verbose=1"},
      {{"sensor", "cfg", "--out", "get", "get"}, "sablewirectl sensor configuration get [] out=get"},
      {{"sensor", "logs", "-n", "status", "status"}, "sablewirectl sensor logs [status] namespace=status"},
      {{"sensor", "logs", "-n"}, "", "Error: flag needs an argument: 'n' in -n"},
      {{"sensor", "status", "-t"}, "", "Error: unknown shorthand flag: 't' in -t"},
      {{"sensor", "deploy", "--dry-run", "--skip-incompatible"},
       "",
       "Error: if any flags in the group [dry-run skip-incompatible] are set none of the others can be; "
       "[dry-run "
       "skip-incompatible] were all set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.ran, c.ran);
    // Only a row with a message is a failure. The `-t=0` row has an empty `ran` and no message, so
    // it goes to the other branch and must end with status 0 and a silent standard error.
    if (std::string(c.ran).empty() && *c.message != '\0') {
      EXPECT_EQ(o.status, 1);
      // Only the first line is compared, so text after the error does not matter here; the whole
      // output is printed on a mismatch. If there is no newline, `find` gives npos and `substr`
      // keeps everything.
      EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.message) << o.err;
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
    }
  }
}

// Help reached by the `help` command and by the -h flag must look the same to a caller: status 0
// and no handler run. An unknown topic also ends with 0, but its message goes to standard error
// and the usage text of the root follows it.
TEST(CommandTree, HelpTopicsAndHelpFlags) {
  struct Case {
    std::vector<std::string> args;
    const char* out;  // start of standard output; empty: nothing
    const char* err;  // first line of standard error; empty: nothing
  } cases[] = {
      {{"help", "sensor", "logs"}, "Print the logs for a service.", ""},
      {{"help", "--config", "x.yaml", "sensor", "logs"}, "Print the logs for a service.", ""},
      {{"help", "-v", "sensor", "cfg"}, "Configuration of a sensor instance.", ""},
      {{"help", "nope"}, "", "Unknown help topic [`nope`]"},
      {{"help", "sensor", "nope"}, "", "Unknown help topic [`sensor` `nope`]"},
      {{"sensor", "status", "-h"}, "This will tell you the status of the Sensor.", ""},
      {{"sensor", "logs", "-fh"}, "Print the logs for a service.", ""},  // help wins over the argument rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.ran, "");
    // Compares only as many characters as the row gives, so the rest of the help text can change
    // freely. An empty expectation would match any output this way, which is why the next check
    // asks for truly empty output.
    EXPECT_EQ(o.out.substr(0, std::string(c.out).size()), c.out);
    if (*c.out == '\0') {
      EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.err);
    if (*c.err != '\0') {
      EXPECT_NE(o.err.find("Usage:\n  sablewirectl [command]"), std::string::npos) << o.err;
    }
  }
}

TEST(CommandTree, HelpFlagDoesNotOutliveItsRun) {
  // Several runs in one process (the tests do that): a --help given once must not turn later runs into help.
  EXPECT_EQ(run({"sensor", "status", "--help"}).ran, "");
  // Both runs build their own tree, so only state kept outside the tree could carry the first
  // --help over to this one.
  EXPECT_EQ(run({"sensor", "status"}).ran, "sablewirectl sensor status []");
}

// Searches depth first by full path, such as "sablewirectl sensor status", and gives nullptr when
// nothing matches. The pointer refers into the tree and is valid only while that tree lives.
Command* commandAt(Command& c, const std::string& path) {
  if (c.path() == path) return &c;
  for (auto& child : c.children) {
    if (Command* found = commandAt(*child, path)) return found;
  }
  return nullptr;
}

// Whatever a command throws must be turned by `execute` into one line and status 1, not leave it
// as an exception. The second row shows the cleaning of the text: the escape, the bell and the
// newline each become "?", so a message cannot steer the terminal or forge a line of its own.
TEST(CommandTree, AnExceptionLeavingACommandEndsWithAFatalLineAndStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    bool inPreRun;
    // The trailing newline is part of the match, so it also proves that nothing follows the
    // message on its line.
    std::string line;
  } cases[] = {
      {"a JSON member of the wrong type", [] { (void)nlohmann::json(5).get<std::string>(); }, false,
       "FATAL internal error: [json.exception.type_error.302] type must be string, but is number\n"},
      {"peer text in the exception", [] { throw std::runtime_error("\x1b]0;owned\x07\nfake"); }, false,
       "FATAL internal error: ?]0;owned??fake\n"},
      {"not even a std::exception", [] { throw 42; }, false, "FATAL internal error: unknown exception\n"},
      {"in the start-up step", [] { throw std::out_of_range("early"); }, true,
       "FATAL internal error: early\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = buildCommandTree();
    // Gives the row's thrower the signature of a start-up step. The return value only satisfies
    // the type, since each row's function throws first.
    auto thrower = [&c](Command&) {
      c.thrower();
      return 0;
    };
    // The two lambdas have different types, so one arm is named as a `std::function` to give the
    // conditional a common type.
    root->persistentPreRun = c.inPreRun ? std::function<int(Command&)>(thrower) : [](Command&) { return 0; };
    Command* status = commandAt(*root, "sablewirectl sensor status");
    ASSERT_NE(status, nullptr);
    status->run = [&thrower](Command& cmd, const std::vector<std::string>&) { return thrower(cmd); };
    testing::internal::CaptureStderr();
    int rc = execute(*root, {"sensor", "status"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    // A search rather than an equality, so other text may stand before or after the expected line.
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace sw::cli
