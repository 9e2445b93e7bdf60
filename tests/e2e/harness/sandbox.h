// Runs the real sablewirectl as root on a sandboxed copy of this host (private mount and PID namespaces,
// copy-on-write system trees, empty /data, /tmp and tool paths), so every test sees a fresh host and the
// machine stays untouched; what the sandbox starts ends with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sw::e2e {

struct HostFile {
  std::string content;
  unsigned mode = 0644;
};

struct Sandbox {
  // Files present on the sandboxed host before the run; paths under /etc, /var, /opt, /run, /usr, /root,
  // /data or /tmp.
  std::map<std::string, HostFile> files;
  // Paths removed before the run (for example /etc/os-release), taken literally; under the same trees.
  std::vector<std::string> remove;
  // Extra environment entries "KEY=value"; the rest of the environment is the test's, less anything that
  // names a cluster (KUBECONFIG, KUBERNETES_SERVICE_*): set those here when a test means them.
  std::vector<std::string> env;
  // Directories put in front of PATH (before the stand-ins).
  std::vector<std::string> pathFront;
  // Working directory (a real directory on this host, writable from inside); empty: a fresh temporary one.
  std::string cwd;
  std::string stdinText;
  // Shell commands run in the sandbox after the tool, to look at what it left; output in RunResult::after.
  std::string after;
  // A network namespace to run in (a path such as /proc/PID/ns/net), joined before the sandbox is made:
  // a fixture's private network, where its servers listen. Empty: this process's network.
  std::string netns;
  // Its own network namespace with only loopback, up: for tests that start daemons on fixed ports or run
  // scripts that change interfaces and packet-filter rules. Servers such a test talks to run inside too.
  bool privateNetwork = false;
  // The stand-in commands (standin/host/bin) come first on PATH, right after pathFront.
  bool standins = true;
  // Host directories visible and writable at their own path inside. Besides these, the working directory,
  // the sources and the build tree (read-only), nothing of the host outside the system trees is visible.
  std::vector<std::string> shared;
};

struct RunResult {
  // The command's exit status; 125 when the sandbox could not be made (the test has failed then).
  int status = -1;
  std::string out;
  std::string err;
  std::string after;
  std::string cwd;
};

// Runs the tool with `args`; a sandbox that cannot be made fails the calling test loudly.
RunResult runTool(const std::vector<std::string>& args, const Sandbox& sb = {});
// Runs any command in the same kind of sandbox.
RunResult runInSandbox(const std::vector<std::string>& argv, const Sandbox& sb = {});

// One command of a session.
struct SessionCommand {
  // Extra environment entries "KEY=value", after the session's own.
  std::vector<std::string> env;
  std::string stdinText;
  // Shell commands run after the command, as Sandbox::after.
  std::string after;
};

// One sandboxed host on which several commands run one after another (bootstrap, deploy, a rerun after a
// kill, a migration): files, mounts and the daemons they start stay up between commands. Destroying the
// session (or the end of the test process) ends every process in it. Create and destroy it on the test's
// own thread.
class SandboxSession {
 public:
  // Makes the host from `sb` (files, removals, environment, PATH, network, shared directories); its
  // stdinText and after are not used. A sandbox that cannot be made fails the calling test.
  explicit SandboxSession(const Sandbox& sb = {});
  ~SandboxSession();
  SandboxSession(const SandboxSession&) = delete;
  SandboxSession& operator=(const SandboxSession&) = delete;

  // False when the sandbox could not be made or has ended.
  bool ok() const;
  // Runs `argv` inside; a command whose sandbox is gone gets status 125 and fails the test.
  RunResult run(const std::vector<std::string>& argv, const SessionCommand& c = {});
  RunResult runTool(const std::vector<std::string>& args, const SessionCommand& c = {});
  // The working directory (a host directory, shared with the sandbox).
  const std::string& cwd() const { return cwd_; }

 private:
  Sandbox sb_;
  std::string work_;
  std::string cwd_;
  std::vector<std::string> env_;
  pid_t holder_ = -1;
  int holdFd_ = -1;
  int commands_ = 0;
};

std::string toolPath();
std::string sourceDir();
// A fresh empty directory under the test's temporary directory.
std::string makeTempDir(const std::string& prefix);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace sw::e2e
