// The processes the K3s stand-in runs: long-lived children that die with it, and two-stage pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw::standin {

struct ChildSpec {
  std::string name;                   // for log lines
  std::vector<std::string> argv;      // argv[0] is looked up on PATH when it holds no '/'
  std::vector<std::string> extraEnv;  // "KEY=value" entries added to (or replacing) the stand-in's own
  std::string logFile;                // standard output and error are appended here
};

// A child started with fork/exec rather than posix_spawn so that it gets a parent-death signal: when
// the stand-in is killed outright its containerd and API server go with it, as K3s's own do.
class Child {
 public:
  static Result<Child> start(const ChildSpec& spec);

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  bool running() const { return pid_ > 0; }
  // Collects the exit status if the child has ended; true when it had. `how` gets "exit status N" or
  // "signal: NAME".
  bool reap(std::string* how);
  // SIGTERM, then SIGKILL after `grace`; waits until the child is gone.
  void stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs `producer | consumer` and waits for both. Fails with the standard error of the producer when it
// failed, else of the consumer.
Status runPipe(const std::vector<std::string>& producer, const std::vector<std::string>& consumer);

// The host's own `name` on PATH, skipping this executable under another name (the bin directory's
// `ctr` link to k3s, say), so that the stand-in never ends up running itself. Empty when absent.
std::string hostTool(const std::string& name);

// The environment with `extra` entries replacing same-named ones.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

// "exit status N" or "signal: NAME" for a wait status.
std::string describeWaitStatus(int status);

}  // namespace sw::standin
