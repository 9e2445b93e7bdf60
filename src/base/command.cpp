#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace sw {
namespace {

HostCommandRunner g_host;
std::atomic<CommandRunner*> g_runner{&g_host};

bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void closePair(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
}

}  // namespace

CommandRunner& runner() { return *g_runner.load(); }
CommandRunner* setRunner(CommandRunner* r) { return g_runner.exchange(r != nullptr ? r : &g_host); }

Command shellCommand(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

std::string searchPath() {
  // The tool runs as root: a PATH element that is empty or relative would run whatever the working
  // directory holds (an unset PATH means "." to execvp too), so only absolute directories are kept.
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr && *path != '\0' ? path : kSystemPath;
  std::string out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    out += (out.empty() ? "" : ":") + dir;
  }
  return out.empty() ? kSystemPath : out;
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  std::string p = searchPath();
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string cand = p.substr(i, j - i) + "/" + name;
    i = j + 1;
    if (isExecutable(cand)) return cand;
  }
  return "";
}

CommandOutput HostCommandRunner::run(const Command& cmd) {
  // A child that exits before reading its input must not take the tool down with SIGPIPE.
  static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  CommandOutput res;
  std::string prog = lookPath(cmd.program);
  if (prog.empty()) {
    res.exitCode = -1;
    res.status = fail(
        cmd.program.find('/') == std::string::npos
            ? Error(fmt::format("exec: {}: executable file not found in $PATH", quote(cmd.program)), ENOENT)
            : Error(fmt::format("fork/exec {}: no such file or directory", cmd.program), ENOENT));
    return res;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (!cmd.combineOutput && ::pipe2(err, O_CLOEXEC) != 0)) {
    closePair(in), closePair(out), closePair(err);
    res.exitCode = -1;
    res.status = fail(Error(fmt::format("pipe: {}", std::strerror(errno)), errno));
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.combineOutput ? out[1] : err[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  std::vector<std::string> argvS;
  argvS.push_back(cmd.program);
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  std::vector<char*> envp;
  if (cmd.env) {
    envS = *cmd.env;
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // A command with a time limit leads a process group of its own, so that stopping it reaches what it
  // started; the others stay in ours and get the terminal's signals with us.
  const bool limited = cmd.timeout.count() > 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (limited) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    res.exitCode = -1;
    res.status = fail(Error(fmt::format("fork/exec {}: {}", prog, std::strerror(rc)), rc));
    return res;
  }

  // Feed input and drain both outputs together so neither side can block the other.
  size_t inOff = 0;
  int inFd = in[1];
  if (cmd.input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = out[0], errFd = err[0];
  char buf[65536];
  // The limit runs on the process-wide clock; the grace after each signal on the real one.
  const TimePoint deadline = limited ? clock().now() + cmd.timeout : TimePoint::max();
  int signalsSent = 0;
  auto graceEnd = std::chrono::steady_clock::time_point::max();
  // Past the limit the group gets SIGTERM, 5 s later SIGKILL; false once a second more has passed.
  auto stopWhenDue = [&]() -> bool {
    if (!limited) return true;
    if (signalsSent == 0 ? clock().now() < deadline : std::chrono::steady_clock::now() < graceEnd)
      return true;
    if (signalsSent == 2) return false;
    ::kill(-pid, signalsSent == 0 ? SIGTERM : SIGKILL);
    ++signalsSent;
    res.timedOut = true;
    graceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(signalsSent == 1 ? 5 : 1);
    return true;
  };
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    // Something outside the group may still hold the pipes: reading stops after the SIGKILL's grace.
    if (!stopWhenDue()) break;
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, n, limited ? 50 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      int fd = fds[k].fd;
      if (fd == inFd) {
        ssize_t w = ::write(inFd, cmd.input.data() + inOff, cmd.input.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) inOff = cmd.input.size();
        if (inOff >= cmd.input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == outFd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        (fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  int wst = 0;
  if (limited) {
    // The outputs can end before the process does: it is waited for within the limit too.
    for (;;) {
      pid_t w = ::waitpid(pid, &wst, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      stopWhenDue();
      ::poll(nullptr, 0, 50);
    }
    // Whatever of the group is left goes with the command.
    if (res.timedOut) ::kill(-pid, SIGKILL);
  } else {
    while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
    }
  }
  if (res.timedOut) {
    res.exitCode = -1;
    res.status = fail(
        Error(fmt::format("stopped after its time limit of {}", formatDuration(cmd.timeout)), ETIMEDOUT));
    return res;
  }
  if (WIFEXITED(wst)) {
    res.exitCode = WEXITSTATUS(wst);
    if (res.exitCode != 0) res.status = fail(Error(fmt::format("exit status {}", res.exitCode)));
  } else if (WIFSIGNALED(wst)) {
    res.exitCode = -1;
    res.status = fail(Error(fmt::format("signal: {}", strsignal(WTERMSIG(wst)))));
  }
  return res;
}

}  // namespace sw
