// Runs external commands synchronously: no shell unless asked, the tool's environment unless one is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace sw {

struct Command {
  std::string program;  // looked up on PATH when it has no '/'
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // "KEY=value" entries; unset: inherit the tool's
  std::string dir;                              // empty: the tool's working directory
  std::string input;                            // written to standard input
  bool combineOutput = false;                   // standard error goes into `out` too
  // A limit on the process-wide clock; zero: none. A command that outlives it is stopped with its whole
  // process group (SIGTERM, then SIGKILL), so what it started goes too.
  Duration timeout{0};
};

struct CommandOutput {
  std::string out;
  std::string err;
  int exitCode = 0;
  // The start failure or a non-zero exit ("exit status N"); the output above is kept either way.
  Status status;
  // The command ran into its timeout and was stopped; `status` then says so.
  bool timedOut = false;
};

// `sh -c script`, for the few places where a shell is the point.
Command shellCommand(std::string script);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutput run(const Command& cmd) = 0;
};

CommandRunner& runner();
// Replaces the process-wide runner; nullptr restores the host's. Returns the previous one.
CommandRunner* setRunner(CommandRunner* r);

class HostCommandRunner : public CommandRunner {
 public:
  CommandOutput run(const Command& cmd) override;
};

// The search path when PATH is unset or empty.
inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// PATH as the tool searches it: the system path when PATH is unset or empty, with empty and relative
// elements dropped. A child that must search as we do gets this, never the raw variable.
std::string searchPath();

// Finds an executable on PATH; empty when absent. Empty and relative elements of PATH are skipped, so the
// result is always an absolute path (or `name` itself when it holds a '/').
std::string lookPath(const std::string& name);

}  // namespace sw
