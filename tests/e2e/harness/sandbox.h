// Runs the real sablewirectl as root on a sandboxed copy of this host (private mount namespace,
// copy-on-write system trees, empty tool paths), so every test sees a fresh host.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sw::e2e {

struct HostFile {
  std::string content;
  unsigned mode = 0644;
};

struct Sandbox {
  // Files present on the sandboxed host before the run; paths under /etc, /var, /opt, /run or /usr.
  std::map<std::string, HostFile> files;
  // Host paths removed before the run (for example /etc/os-release).
  std::vector<std::string> remove;
  // Extra environment entries "KEY=value"; the rest of the environment is the test's.
  std::vector<std::string> env;
  // Directories put in front of PATH (stand-in programs).
  std::vector<std::string> pathFront;
  // Working directory (a real directory on this host); empty: a fresh temporary one.
  std::string cwd;
  std::string stdinText;
  // Shell commands run in the sandbox after the tool, to look at what it left; output in RunResult::after.
  std::string after;
  // A network namespace to run in (a path such as /proc/PID/ns/net), joined before the sandbox is made:
  // a fixture's private network, where its servers listen. Empty: this process's network.
  std::string netns;
};

struct RunResult {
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

std::string toolPath();
std::string sourceDir();
// A fresh empty directory under the test's temporary directory.
std::string makeTempDir(const std::string& prefix);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace sw::e2e
