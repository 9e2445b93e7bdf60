// Test helpers for host-facing code: a recording command runner, a scoped file system and clock, a
// scoped environment variable, and a private mount namespace for tests that must touch real host paths.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/command.h"
#include "base/filesystem.h"
#include "host/interface_addr.h"

namespace sw::testtools {

// Records every command; answers with the status set for its verb (its first argument that is not an
// option), else success.
class RecordingRunner : public CommandRunner {
 public:
  CommandOutput run(const Command& cmd) override {
    std::string line = cmd.program;
    for (const auto& a : cmd.args) line += " " + a;
    calls.push_back(line);
    commands.push_back(cmd);
    CommandOutput out;
    out.out = output;
    // The verb is the first argument that is not an option ("systemctl --no-block start").
    std::string verb;
    for (const auto& a : cmd.args) {
      if (a.rfind("--", 0) == 0) continue;
      verb = a;
      break;
    }
    if (auto it = failures.find(verb); it != failures.end()) {
      out.exitCode = it->second;
      out.status = fail(fmt::format("exit status {}", it->second));
    }
    return out;
  }
  std::vector<std::string> calls;
  std::vector<Command> commands;
  std::map<std::string, int> failures;
  std::string output;
};

template <class T, T* (*Set)(T*)>
class Scoped {
 public:
  explicit Scoped(T* v) : old_(Set(v)) {}
  ~Scoped() { Set(old_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  T* old_;
};
using ScopedRunner = Scoped<CommandRunner, setRunner>;
using ScopedFs = Scoped<FileSystem, setFs>;
using ScopedClock = Scoped<Clock, setClock>;

class ScopedEnv {
 public:
  // nullopt unsets the variable for the scope.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The host's interfaces as a table (name to addresses), installed as the process-wide source for the
// scope of the object.
class ScopedInterfaces : public InterfaceAddressSource {
 public:
  explicit ScopedInterfaces(std::map<std::string, std::vector<IPBytes>> table)
      : table_(std::move(table)), old_(setInterfaceSource(this)) {}
  ~ScopedInterfaces() override { setInterfaceSource(old_); }
  ScopedInterfaces(const ScopedInterfaces&) = delete;
  ScopedInterfaces& operator=(const ScopedInterfaces&) = delete;
  Status lookup(const std::string& name) override {
    if (!table_.count(name)) return fail("route ip+net: no such network interface");
    return {};
  }
  Result<std::vector<IPBytes>> addresses(const std::string& name) override {
    if (!table_.count(name)) return fail("route ip+net: no such network interface");
    return table_.at(name);
  }

 private:
  std::map<std::string, std::vector<IPBytes>> table_;
  InterfaceAddressSource* old_;
};

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sw-test-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    path = p != nullptr ? p : "";
  }
  ~TempDir() {
    if (!path.empty()) (void)HostFileSystem().removeAll(path);
  }
  std::string path;
};

// Runs `body` in a child process inside a private mount namespace with an empty tmpfs over each
// directory in `dirs`, so it can write real host paths without the host seeing them. Returns what the
// body returned; a sandbox that cannot be made yields a text starting with "SANDBOX FAILED".
inline std::string runSandboxed(const std::vector<std::string>& dirs,
                                const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("SANDBOX FAILED: pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("SANDBOX FAILED: fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string result;
    auto setupError = [&](const std::string& what) {
      return "SANDBOX FAILED: " + what + ": " + std::strerror(errno);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      result = setupError("unshare(CLONE_NEWNS)");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = setupError("make / private");
    } else {
      for (const auto& d : dirs) {
        if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "mode=0755") != 0) {
          result = setupError("mount tmpfs on " + d);
          break;
        }
      }
      if (result.empty()) result = body();
    }
    size_t off = 0;
    while (off < result.size()) {
      ssize_t n = ::write(pipeFds[1], result.data() + off, result.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += "\nSANDBOX FAILED: child did not exit cleanly";
  return out;
}

}  // namespace sw::testtools
