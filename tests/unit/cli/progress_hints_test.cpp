// The progress display's choices and texts, and the hints that follow a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/hints.h"
#include "cli/progress_display.h"

namespace sw::cli {
namespace {

// One row has everything in favour of the line, and the others mostly change a single input to
// show its effect. Verbosity does not act as a simple threshold: 1 and 2 turn the line off, while
// 3 leaves it on.
TEST(ProgressDisplay, ALineThatUpdatesOnlyOnARealTerminalWithNothingAskedOtherwise) {
  struct Case {
    const char* name;
    bool noProgress;
    int verbosity;
    // nullptr stands for a variable that is not set. An empty value must act the same way, and
    // only a non-empty one turns the line off.
    const char* noColor;
    const char* term;
    bool terminal;
    bool line;
  } cases[] = {
      {"a terminal", false, 0, nullptr, "xterm", true, true},
      {"not a terminal", false, 0, nullptr, "xterm", false, false},
      {"--no-progress", true, 0, nullptr, "xterm", true, false},
      {"-v", false, 1, nullptr, "xterm", true, false},
      {"-vv", false, 2, nullptr, "xterm", true, false},
      {"-vvv leaves the level at info", false, 3, nullptr, "xterm", true, true},
      {"NO_COLOR set", false, 0, "1", "xterm", true, false},
      {"NO_COLOR empty", false, 0, "", "xterm", true, true},
      {"a dumb terminal", false, 0, nullptr, "dumb", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wantProgressLine(c.noProgress, c.verbosity, c.noColor, c.term, c.terminal), c.line) << c.name;
  }
}

TEST(ProgressDisplay, TextSaysWhatHowLongTheLimitAndWhy) {
  // The durations are in milliseconds and are shown in whole seconds with the rest dropped, so
  // 12500 reads as 12s.
  progress::State st{"deployment kafka", Duration(12500), Duration(600000), "kafka-1: ErrImageNeverPull: x"};
  EXPECT_EQ(progressText(st), "waiting for deployment kafka (12s of 600s): kafka-1: ErrImageNeverPull: x");
  // Without reasons the colon after the bracket must go too, not only the text behind it.
  st.reasons.clear();
  EXPECT_EQ(progressText(st), "waiting for deployment kafka (12s of 600s)");
}

TEST(ProgressDisplay, OffATerminalAWaitIsLoggedEveryThirtySecondsAtMost) {
  ProgressDisplay display(ProgressDisplay::Mode::Periodic);
  testing::internal::CaptureStderr();
  // These are the elapsed seconds reported by the caller; the loop itself takes almost no time, so
  // the spacing must come from them and not from a clock. 30 is the first to be logged, 31 and 59
  // come too soon after it, and 61 is due again. The jump to 200 gives one line, not one for each
  // interval missed.
  for (int s : {1, 10, 29, 30, 31, 59, 61, 200}) {
    display.update({"deployment kafka", Duration(s * 1000), Duration(600000), "kafka-1: ErrImageNeverPull"});
  }
  // Ends the first wait. If its last logged time of 200s were kept, the new wait's 31s would seem
  // too early and its line would be absent.
  display.finish();
  // The next wait starts its own count.
  display.update({"job x", Duration(31000), Duration(600000), ""});
  display.finish();
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = err.substr(at, nl - at);
    // Cuts off what the logger writes before the message; the marker is 7 characters long, with
    // two spaces at its end. A line without it is kept whole, so it shows up in the comparison.
    size_t info = line.find(" INFO  ");
    lines.push_back(info == std::string::npos ? line : line.substr(info + 7));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "still waiting for deployment kafka (30s of 600s): kafka-1: ErrImageNeverPull",
                       "still waiting for deployment kafka (61s of 600s): kafka-1: ErrImageNeverPull",
                       "still waiting for deployment kafka (200s of 600s): kafka-1: ErrImageNeverPull",
                       "still waiting for job x (31s of 600s)",
                   }));
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no terminal control off a terminal";
}

// A hint depends on the command as well as on the error: a refused connection gives one for purge
// and none for deploy. The wording after a shared prefix counts too. "error parsing config file"
// leads to the settings hint when the file does not exist, but to none when its YAML is malformed.
TEST(Hints, OneLineForTheFailuresThatLeaveAnOperatorStuck) {
  struct Case {
    const char* command;
    const char* error;
    const char* hint;  // nullptr: none
  } cases[] = {
      {"purge", "problem retrieving host path volumes: dial tcp 127.0.0.1:6443: connection refused",
       "the cluster is not running: start it with `sablewirectl sensor bootstrap`, then purge"},
      {"deploy", "problem retrieving host path volumes: connection refused", nullptr},
      {"bootstrap",
       "failed to load images: source file /opt/sablewire/images.tar.zst not found: no such file or "
       "directory",
       "the image archive is missing: copy it to /opt/sablewire/images.tar.zst, or name it with --archive"},
      {"status", "Config File \"sablewirectl\" Not Found in \"[/root /etc/sablewire]\"",
       "no settings file: write one with `sablewirectl init` and move it to /etc/sablewire/, or name it with "
       "--config"},
      {"deploy", "failed to obtain auth token: All attempts fail:\n#1: failed to authenticate",
       "the Sensor API refused the password: sensor.api.password in the settings file must be the password "
       "the Sensor was deployed with"},
      {"status",
       "error parsing config file: /etc/sablewire/absent.yaml 'open /etc/sablewire/absent.yaml: no such file "
       "or "
       "directory'",
       "no settings file: write one with `sablewirectl init` and move it to /etc/sablewire/, or name it with "
       "--config"},
      {"status", "error parsing config file: /etc/sablewire/sablewirectl.yaml 'yaml: line 2: bad indent'",
       nullptr},
      {"deploy", "error applying manifest 'k3s': something else", nullptr},
  };
  for (const auto& c : cases) {
    // The command is state that outlives the call, and `hintFor` takes only the error, so it must
    // be set before each lookup.
    setHintCommand(c.command);
    auto h = hintFor(c.error);
    if (c.hint == nullptr) {
      EXPECT_FALSE(h.has_value()) << c.error;
    } else {
      // The fallback text makes an absent hint fail as a readable mismatch instead of throwing on
      // an empty optional.
      EXPECT_EQ(h.value_or("(none)"), c.hint) << c.error;
    }
  }
  // Clears the command so that the last row's "deploy" does not carry into tests that run later in
  // the same process.
  setHintCommand("");
}

}  // namespace
}  // namespace sw::cli
