/*
 * Starts programs with fork and exec, either as a Child that is polled and stopped later or as a
 * two-stage pipe that is waited for at once. Both paths look the program up and build argument and
 * environment arrays in the parent, then hand over to execChild. A Child's pid is set to -1 once
 * its status is collected, and that value guards every later wait or kill. Destroying a Child does
 * not end its process, so the owner has to call stop.
 */
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/command.h"
#include "base/filesystem.h"

extern char** environ;

namespace sw::standin {
namespace {

// The pointers lead into the strings' own buffers and end with the null that execve requires. The
// strings must not change after construction, and a copy would still point into the original.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> s) : strings(std::move(s)) {
    for (auto& a : strings) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
};

// Everything between fork and exec is async-signal-safe: the strings are prepared beforehand.
[[noreturn]] void execChild(pid_t parent, const std::string& prog, Argv& argv, Argv& env, int in, int out,
                            int err) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would come; a changed parent pid
  // reveals that case.
  if (::getppid() != parent) ::_exit(127);
  // The signal mask survives exec. The server blocks SIGTERM, SIGINT and SIGCHLD for its signalfd,
  // and a child inheriting that would leave stop's SIGTERM pending.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // dup2 clears close-on-exec on the new descriptor, while the originals close at exec. A negative
  // value leaves the inherited stream in place.
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  ::execve(prog.c_str(), argv.ptrs.data(), env.ptrs.data());
  ::_exit(127);
}

Result<std::string> resolve(const std::string& program) {
  // Only bare names get hostTool's check against running this executable again; a path with a
  // slash is taken as the caller's choice.
  std::string prog = program.find('/') == std::string::npos ? hostTool(program) : lookPath(program);
  if (prog.empty())
    return fail(Error(fmt::format("exec: {}: executable file not found in $PATH", quote(program)), ENOENT));
  return prog;
}

// RKE2's wrapper scripts (/usr/local/bin/ctr and the like) lead back to this executable; the host's
// tools are programs, never small scripts (a program is larger than the limit and not read at all).
bool isScript(const char* path) {
  auto text = fs().readRegularFile(path, 64 * 1024);
  return text && text->rfind("#!", 0) == 0;
}

}  // namespace

std::string hostTool(const std::string& name) {
  char self[PATH_MAX];
  // readlink adds no terminator, so the length comes from its result.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string me = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The bound includes p.size() so that an empty last entry counts: "/bin:" tries /bin and then
  // the current directory.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string cand = (j > i ? p.substr(i, j - i) : ".") + "/" + name;
    i = j + 1;
    char real[PATH_MAX];
    if (::access(cand.c_str(), X_OK) != 0 || ::realpath(cand.c_str(), real) == nullptr) continue;
    // Links are resolved for the comparison, but the path as found on PATH is returned.
    if (me != real && !isScript(real)) return cand;
  }
  return "";
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // The key keeps its equals sign, so an extra "PATH=/x" replaces PATH but leaves PATHS alone.
    std::string key = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.rfind(key, 0) == 0;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string describeWaitStatus(int status) {
  // For example, status 256 gives "exit status 1" and status 9 gives "signal: Killed".
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "unknown status";
}

// Success means the fork worked. If exec fails, the child ends with 127, which shows up later
// through reap. An empty argv makes at(0) throw.
Result<Child> Child::start(const ChildSpec& spec) {
  auto prog = resolve(spec.argv.at(0));
  if (!prog) return fail(prog.error());
  // Append mode keeps the output of earlier runs.
  int log = ::open(spec.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail(pathError("open", spec.logFile, errno));
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Argv argv(spec.argv), env(environmentWith(spec.extraEnv));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) execChild(parent, *prog, argv, env, null, log, log);
  // Saved at once, since close may overwrite errno.
  int forkErr = errno;
  ::close(log);
  if (null >= 0) ::close(null);
  if (pid < 0) return fail(Error(fmt::format("fork {}: {}", spec.name, std::strerror(forkErr)), forkErr));
  Child c;
  c.pid_ = pid;
  c.name_ = spec.name;
  return c;
}

bool Child::reap(std::string* how) {
  // Already collected or never started: true, with how left untouched.
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Zero means still running; an interrupted call is treated the same and the caller asks again.
  // Other errors count as ended, with the error text in how.
  if (r == 0 || (r < 0 && errno == EINTR)) return false;
  if (how != nullptr) *how = r == pid_ ? describeWaitStatus(status) : std::string(std::strerror(errno));
  pid_ = -1;
  return true;
}

void Child::stop(std::chrono::milliseconds grace) {
  // This guard matters: kill with -1 would signal every process it may reach, and with 0 the
  // caller's whole group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!reap(nullptr)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      // SIGKILL cannot be ignored, so a blocking wait is fine here; it also removes the zombie.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status runPipe(const std::vector<std::string>& producer, const std::vector<std::string>& consumer) {
  auto p1 = resolve(producer.at(0));
  if (!p1) return fail(p1.error());
  auto p2 = resolve(consumer.at(0));
  if (!p2) return fail(p2.error());
  // data joins the two programs; err1 and err2 bring their error output back here. Close-on-exec
  // keeps each child from holding ends it does not use.
  int data[2], err1[2], err2[2];
  if (::pipe2(data, O_CLOEXEC) != 0) return fail(Error(fmt::format("pipe: {}", std::strerror(errno)), errno));
  if (::pipe2(err1, O_CLOEXEC) != 0 || ::pipe2(err2, O_CLOEXEC) != 0) {
    return fail(Error(fmt::format("pipe: {}", std::strerror(errno)), errno));
  }
  // Opened for both directions because it is the producer's input and the consumer's output.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  Argv a1(producer), a2(consumer), env(environmentWith({}));
  pid_t parent = ::getpid();
  pid_t pid1 = ::fork();
  if (pid1 == 0) execChild(parent, *p1, a1, env, null, data[1], err1[1]);
  pid_t pid2 = pid1 < 0 ? -1 : ::fork();
  if (pid2 == 0) execChild(parent, *p2, a2, env, data[0], null, err2[1]);
  // The parent must drop its write ends, or the consumer would never see end of input and the
  // reads below would never see end of file.
  for (int fd : {data[0], data[1], err1[1], err2[1], null}) ::close(fd);
  std::string text[2];
  int fds[2] = {err1[0], err2[0]};
  char buf[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) p[n++] = {fds[k], POLLIN, 0};
    }
    if (::poll(p, n, -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0) continue;
      ssize_t r = ::read(fds[k], buf, sizeof buf);
      if (r > 0) {
        text[k].append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k]);
        // -1 marks a finished stream; the loop ends when both are.
        fds[k] = -1;
      }
    }
  }
  int st1 = 0, st2 = 0;
  // Statuses are collected only after the error output has been read, so a child is not left
  // blocked on a full pipe.
  if (pid1 > 0) ::waitpid(pid1, &st1, 0);
  if (pid2 > 0) ::waitpid(pid2, &st2, 0);
  if (pid1 < 0 || pid2 < 0) return fail(Error(fmt::format("fork: {}", std::strerror(errno)), errno));
  auto trimmed = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  // A failed producer explains a failed consumer (it saw no input), so it is reported first.
  if (st1 != 0) return fail(fmt::format("{} {}: {}", producer[0], describeWaitStatus(st1), trimmed(text[0])));
  if (st2 != 0) return fail(fmt::format("{} {}: {}", consumer[0], describeWaitStatus(st2), trimmed(text[1])));
  return {};
}

}  // namespace sw::standin
