/*
 * Runs test commands as root inside private mount and PID namespaces, either one command in a
 * sandbox of its own or several in one that is held open. Both ways begin in prepare, which checks
 * the request, stages files in a work directory and builds the SW_SANDBOX_ variables that tell
 * sandbox_run.sh what to set up. A single run starts the script through unshare; a session forks a
 * holder that lives as long as a pipe stays open, and its commands join the holder's namespaces
 * through nsenter. Results travel back as files under the work directory's out folder, which
 * collect turns into a RunResult before that directory is deleted.
 */
#include "harness/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/command.h"
#include "base/filesystem.h"
#include "common/cluster_environment.h"
#include "test_paths.h"

extern char** environ;

namespace sw::e2e {
namespace {

// The trees the sandbox owns: copy-on-write layers over the first six, its own empty /data and /tmp.
const char* const kSandboxTrees[] = {"/etc", "/var", "/opt", "/run", "/usr", "/root", "/data", "/tmp"};
const char* const kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Stands for a sandbox that failed around the command. A command may exit with 125 too, but only
// sandboxFailure also records a test failure.
constexpr int kSandboxFailure = 125;

// An absolute path without empty, "." or ".." parts, and not "/" itself.
bool plainAbsolute(const std::string& p) {
  // The size check turns away both "" and "/". A newline is refused because path lists reach the
  // script as one path per line.
  if (p.size() < 2 || p[0] != '/' || p.find('\n') != std::string::npos) return false;
  // The added slash lets the searches catch a last part as well: "/etc/.." becomes "/etc/../" and
  // is refused, and so is "/etc/", which becomes "/etc//".
  std::string rest = p + "/";
  return rest.find("//") == std::string::npos && rest.find("/./") == std::string::npos &&
         rest.find("/../") == std::string::npos;
}

// Strictly inside one of the sandbox's trees.
bool insideSandboxTree(const std::string& p) {
  if (!plainAbsolute(p)) return false;
  // Comparing with the slash included keeps "/etcetera/x" from passing as part of /etc, and
  // refuses the bare tree "/etc" itself.
  return std::any_of(std::begin(kSandboxTrees), std::end(kSandboxTrees),
                     [&](const char* t) { return p.rfind(std::string(t) + "/", 0) == 0; });
}

std::string scriptPath() { return sourceDir() + "/tests/e2e/harness/sandbox_run.sh"; }

// The host's own name for a directory (no links), or the path as given when it cannot be resolved.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  // An empty path cannot be resolved and so comes back empty; prepare relies on this to notice
  // that no working directory could be made.
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// Length alone gives the right order, since a parent's path is a prefix of its child's: "/a/b" has
// 4 characters and "/a/b/c" has 6. The list is taken by value so that sorting leaves the caller's
// copy alone.
std::string joinLines(std::vector<std::string> paths) {
  // Parents before children: the sandbox binds them in this order.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::string out;
  for (const auto& p : paths) out += p + "\n";
  return out;
}

// ADD_FAILURE marks the test as failed without leaving the function, so the failure shows even if
// the caller ignores the status. Whatever r already holds, such as cwd or partial output, is kept.
RunResult sandboxFailure(RunResult r, const std::string& why) {
  r.status = kSandboxFailure;
  ADD_FAILURE() << "sandbox: " << why;
  return r;
}

// What both a single run and a session need: a work directory with the staged files, the working
// directory and the environment for sandbox_run.sh.
struct Prepared {
  // Holds out and stage. Whoever called prepare must delete it, also when failure is set after it
  // was created.
  std::string work;
  std::string stage;
  // Reported to the test as RunResult::cwd and not deleted along with work.
  std::string cwd;
  std::vector<std::string> env;
  std::string failure;  // non-empty: nothing was started
};

// The request is checked in full before anything is created, so a refused one leaves nothing on
// disk.
Prepared prepare(const Sandbox& sb) {
  Prepared p;
  if (::geteuid() != 0) {
    p.failure = "the end-to-end tests must run as root (they use private mount and PID namespaces)";
    return p;
  }
  for (const auto& [path, f] : sb.files) {
    // Paths to stage are cleaned first and may be given loosely; paths to remove, below, must
    // already be clean.
    if (!insideSandboxTree(cleanPath(path))) {
      p.failure =
          "refusing to stage " + path + ": not inside /etc, /var, /opt, /run, /usr, /root, /data or /tmp";
      return p;
    }
  }
  for (const auto& path : sb.remove) {
    if (!insideSandboxTree(path)) {
      p.failure = "refusing to remove \"" + path +
                  "\": not a clean absolute path inside /etc, /var, /opt, /run, /usr, /root, /data or /tmp";
      return p;
    }
  }
  for (const auto& path : sb.shared) {
    if (!plainAbsolute(path)) {
      p.failure = "cannot share \"" + path + "\": not a clean absolute path";
      return p;
    }
  }
  p.work = makeTempDir("sandbox");
  if (p.work.empty()) {
    p.failure = "no work directory (cannot create a temporary directory)";
    return p;
  }
  p.work = canonical(p.work);
  p.stage = p.work + "/stage";
  HostFileSystem host;
  if (!host.mkdirAll(p.work + "/out", 0755) || !host.mkdirAll(p.stage, 0755)) {
    p.failure = "cannot lay out the work directory " + p.work;
    return p;
  }
  // The stage mirrors the root directory: "/etc/a" is written to work/stage/etc/a.
  for (const auto& [path, f] : sb.files) writeText(p.stage + cleanPath(path), f.content, f.mode);
  p.cwd = canonical(sb.cwd.empty() ? makeTempDir("cwd") : sb.cwd);
  if (p.cwd.empty()) {
    p.failure = "no working directory (cannot create a temporary directory)";
    return p;
  }

  std::string path = kDefaultPath;
  // Inherited SW_SANDBOX_ variables are dropped so that only the ones set below steer the script,
  // and variables that name a cluster are dropped so that they do not reach the commands. PATH is
  // held back because it is rebuilt below; the default serves when the environment has none.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0) {
      path = kv.substr(5);
    } else if (kv.rfind("SW_SANDBOX_", 0) != 0 && !testenv::namesACluster(kv)) {
      p.env.push_back(kv);
    }
  }
  std::string front;
  // Earlier directories win the lookup: with pathFront {"/a"} and standins set, PATH starts with
  // /a, then standin/host/bin, then the host's own entries.
  for (const auto& d : sb.pathFront) front += d + ":";
  if (sb.standins) front += sourceDir() + "/standin/host/bin:";
  p.env.push_back("PATH=" + front + path);
  p.env.push_back("SW_SANDBOX_KEEP_RO=" + joinLines({canonical(sourceDir()), canonical(SW_BINARY_DIR)}));
  std::vector<std::string> shared;
  for (const auto& d : sb.shared) shared.push_back(canonical(d));
  if (!shared.empty()) p.env.push_back("SW_SANDBOX_KEEP=" + joinLines(shared));
  if (!sb.remove.empty()) {
    std::string list;
    for (const auto& r : sb.remove) list += r + "\n";
    p.env.push_back("SW_SANDBOX_REMOVE=" + list);
  }
  if (sb.privateNetwork) p.env.push_back("SW_SANDBOX_NET=1");
  return p;
}

// With --pid, unshare itself stays in the old PID namespace and only its children enter the new
// one, so --fork is needed to make the script the first process there. --mount-proc gives it a
// /proc that matches, and private propagation keeps mounts made inside from spreading to the host.
std::vector<std::string> unshareArgs(bool privateNetwork) {
  // --kill-child: when unshare goes, the sandbox's first process and with it every process inside goes too.
  std::vector<std::string> a = {"--mount", "--propagation", "private",     "--pid",
                                "--fork",  "--kill-child",  "--mount-proc"};
  if (privateNetwork) a.push_back("--net");
  return a;
}

// The command line inside: extra variables go through env(1), as a shell drops names it cannot hold, such
// as SENSOR.API.PASSWORD.
void appendCommand(std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::vector<std::string>& argv) {
  // env(1) reads the leading NAME=value words as settings and takes the first other word as the
  // command, so the variables must come before argv.
  if (!env.empty()) {
    args.push_back("/usr/bin/env");
    args.insert(args.end(), env.begin(), env.end());
  }
  args.insert(args.end(), argv.begin(), argv.end());
}

// Reads what the command left in `out`; a missing status file means the sandbox failed around it.
RunResult collect(RunResult r, const std::string& out, const CommandOutput& o) {
  // The files are read before the status is judged, so a failed result still carries the output
  // there was. r.err comes from a file, while o.err is what the launching command itself printed.
  r.out = readText(out + "/stdout");
  r.err = readText(out + "/stderr");
  r.after = readText(out + "/after");
  std::string status = readText(out + "/status");
  if (status.empty() || o.err.find("sandbox:") != std::string::npos) {
    return sandboxFailure(
        r, "could not be made or ended early (status " + std::to_string(o.exitCode) + "): " + o.err + o.out);
  }
  r.status = std::atoi(status.c_str());
  return r;
}

}  // namespace

std::string toolPath() { return SW_TOOL; }
std::string sourceDir() { return SW_SOURCE_DIR; }

// The caller owns the directory. mkdtemp replaces the six X's in place, hence the writable,
// null-terminated copy: prefix "cwd" gives a name like sw-cwd-a1B2c3. On failure the result is
// empty and the test is marked failed.
std::string makeTempDir(const std::string& prefix) {
  std::string base = ::testing::TempDir();
  if (base.empty() || base.back() != '/') base += '/';
  std::string templ = base + "sw-" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << templ;
    return "";
  }
  return buf.data();
}

// A file that cannot be opened reads as "", which is how collect recognises a missing status file.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  ASSERT_TRUE(HostFileSystem().mkdirAll(dirName(path), 0755));
  // The chmod that follows sets the exact mode, whatever the umask or the mode of a file that was
  // already there.
  ASSERT_TRUE(HostFileSystem().writeFile(path, text, mode));
  ::chmod(path.c_str(), mode);
}

RunResult runInSandbox(const std::vector<std::string>& argv, const Sandbox& sb) {
  RunResult r;
  Prepared p = prepare(sb);
  r.cwd = p.cwd;
  if (!p.failure.empty()) {
    if (!p.work.empty()) (void)HostFileSystem().removeAll(p.work);
    return sandboxFailure(r, p.failure);
  }
  writeText(p.work + "/out/stdin", sb.stdinText);

  Command c;
  c.program = "unshare";
  c.args = unshareArgs(sb.privateNetwork);
  for (const auto& a :
       {std::string("--"), std::string("/bin/sh"), scriptPath(), p.work, p.stage, p.cwd, std::string("--")}) {
    c.args.push_back(a);
  }
  appendCommand(c.args, sb.env, argv);
  // A fixture's network namespace is joined before the sandbox is made.
  if (!sb.netns.empty()) {
    // The old program name moves into the arguments, giving: nsenter --net=NETNS -- unshare
    // --mount and so on.
    c.args.insert(c.args.begin(), {"--net=" + sb.netns, "--", "unshare"});
    c.program = "nsenter";
  }
  c.env = p.env;
  if (!sb.after.empty()) c.env->push_back("SW_SANDBOX_AFTER=" + sb.after);
  // The host's runner, whatever a test put in its place.
  CommandOutput o = HostCommandRunner().run(c);
  r = collect(r, p.work + "/out", o);
  (void)HostFileSystem().removeAll(p.work);
  return r;
}

RunResult runTool(const std::vector<std::string>& args, const Sandbox& sb) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runInSandbox(argv, sb);
}

// A constructor has no result to return, so failures are recorded on the test and callers check
// ok(). Returning early still leaves a complete object, whose destructor deletes the work
// directory.
SandboxSession::SandboxSession(const Sandbox& sb) : sb_(sb) {
  Prepared p = prepare(sb);
  work_ = p.work;
  cwd_ = p.cwd;
  env_ = p.env;
  if (!p.failure.empty()) {
    sandboxFailure({}, p.failure);
    return;
  }
  // execve does not search PATH, so the program is looked up here.
  std::string unshare = lookPath("unshare");
  std::vector<std::string> args = {unshare.empty() ? "unshare" : unshare};
  for (const auto& a : unshareArgs(sb.privateNetwork)) args.push_back(a);
  for (const auto& a : {std::string("--"), std::string("/bin/sh"), scriptPath(), std::string("--hold"),
                        p.work, p.stage, p.cwd}) {
    args.push_back(a);
  }
  // These pointers refer into args and env_, so neither may change before the exec. They are built
  // before the fork because the child must not allocate memory.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log = work_ + "/hold.log";

  int fds[2];
  // Close-on-exec matters for the write end: if the holder or another child kept a copy, closing
  // holdFd_ would no longer give the holder end of input. dup2 clears the flag on the copy that
  // becomes the holder's stdin.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    sandboxFailure({}, "pipe failed");
    return;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The sandbox goes when the test process goes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; a changed parent PID
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (logFd < 0 || ::dup2(fds[0], 0) < 0 || ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    sandboxFailure({}, "fork failed");
    return;
  }
  holder_ = pid;
  holdFd_ = fds[1];

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access((work_ + "/out/ready").c_str(), F_OK) != 0) {
    int status = 0;
    bool ended = ::waitpid(holder_, &status, WNOHANG) == holder_;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      // waitpid has already reaped the holder, so its PID may be reused; -1 keeps ok() and the
      // destructor away from it.
      if (ended) holder_ = -1;
      sandboxFailure(
          {}, std::string(ended ? "could not be made: " : "not ready after 120 seconds: ") + readText(log));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SandboxSession::~SandboxSession() {
  // End of input ends the sandbox's first process, and the kernel then ends every other one inside.
  if (holdFd_ >= 0) ::close(holdFd_);
  if (holder_ > 0) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Zero means the holder is still running. It gets 30 seconds to end by itself before it is
    // killed, and the work directory is deleted only afterwards.
    while (::waitpid(holder_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!work_.empty()) (void)HostFileSystem().removeAll(work_);
}

bool SandboxSession::ok() const {
  if (holder_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended holder unreaped, so the destructor can still wait for it. With WNOHANG
  // a still-running child leaves si_pid at 0, which is why info starts zeroed.
  return ::waitid(P_PID, static_cast<id_t>(holder_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

RunResult SandboxSession::run(const std::vector<std::string>& argv, const SessionCommand& cmd) {
  RunResult r;
  r.cwd = cwd_;
  if (!ok())
    return sandboxFailure(r, "the session's sandbox is not running (" + readText(work_ + "/hold.log") + ")");
  // Numbered directories (out/1, out/2) keep one command's files from mixing with the next one's.
  std::string out = work_ + "/out/" + std::to_string(++commands_);
  writeText(out + "/stdin", cmd.stdinText);

  std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
  Command c;
  c.program = "nsenter";
  // holder_ is the unshare process: it is in the new mount namespace itself, but only its children
  // are in the new PID namespace, so that one is reached through pid_for_children.
  c.args = {"--mount=" + ns + "mnt", "--pid=" + ns + "pid_for_children"};
  if (sb_.privateNetwork) c.args.push_back("--net=" + ns + "net");
  for (const auto& a : {std::string("--"), std::string("/bin/sh"), scriptPath(), std::string("--exec"), out,
                        cwd_, std::string("--")}) {
    c.args.push_back(a);
  }
  // The command's variables follow the session's because env(1) lets the later setting win: A=1
  // then A=2 gives A=2.
  std::vector<std::string> extra = sb_.env;
  extra.insert(extra.end(), cmd.env.begin(), cmd.env.end());
  appendCommand(c.args, extra, argv);
  // This is a copy, so the variable added next applies to this command only.
  c.env = env_;
  if (!cmd.after.empty()) c.env->push_back("SW_SANDBOX_AFTER=" + cmd.after);
  CommandOutput o = HostCommandRunner().run(c);
  return collect(r, out, o);
}

RunResult SandboxSession::runTool(const std::vector<std::string>& args, const SessionCommand& cmd) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cmd);
}

}  // namespace sw::e2e
