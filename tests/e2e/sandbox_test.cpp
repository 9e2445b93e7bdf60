// The sandbox itself: what runs inside cannot change the host, outlive the sandbox or remove what it was not
// given, and a sandbox that cannot be made stops the test with status 125 instead of running on the host.
#include "harness/sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>

#include "base/command.h"
#include "base/filesystem.h"

namespace sw::e2e {
namespace {

// Runs commands through runInSandbox, or through a SandboxSession when several have to share one
// sandbox, and judges isolation from two sides: what the command printed inside, and what the host
// shows afterwards. Host state such as root entries and existing paths is recorded before a run,
// since a leak shows only as a difference from it. Names carry the test's process id so that
// concurrent runs do not mistake each other's files and processes for their own. Where a leaked
// file or process can be found, the test reports it first and then removes it.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::set<std::string> rootEntries() {
  std::set<std::string> names;
  // An unreadable root gives an empty set, which then compares equal to another failed read.
  if (DIR* d = ::opendir("/")) {
    while (dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// Host processes whose command line is exactly `argv`.
std::vector<pid_t> hostProcesses(const std::vector<std::string>& argv) {
  std::string want;
  // /proc/<pid>/cmdline ends each argument with a NUL, so the same is built here: {"sleep",
  // "90001.42"} becomes "sleep", NUL, "90001.42", NUL. Comparing the whole text keeps out a shell
  // that merely mentions the command in its script.
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Only the numeric entries of /proc are processes; "self" or "meminfo" fail the digit test.
      if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name), ::isdigit)) continue;
      if (readText(std::string("/proc/") + e->d_name + "/cmdline") == want)
        found.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return found;
}

// A sleep no other process on the machine runs, so it can be found in the host's process table.
std::vector<std::string> uniqueSleep(int salt) {
  // With salt 1 and process id 4321 this is "sleep 90001.4321", about 25 hours, so a leaked one is
  // still there when the host is searched. The salt keeps tests within one process apart.
  return {"sleep", std::to_string(90000 + salt) + "." + std::to_string(::getpid())};
}

// Sets an environment variable for the lifetime of the object and puts the former state back at
// the end of the scope. The environment belongs to the whole process, so other threads see the
// change too.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  // Empty optional means the variable was unset, which differs from set to an empty string: the
  // first is undone with unsetenv, the second with setenv.
  std::optional<std::string> old_;
};

// Runs `body` and returns the test failures it reported, without failing this test.
template <class F>
std::string failuresOf(F body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The reporter takes failures from this thread only, and the inner scope ends its interception
    // before the results are read. A failure that body raises on another thread would still count
    // against the running test.
    body();
  }
  std::string text;
  // One message per line; no failures give an empty text, in which a search for an expected
  // message fails as it should.
  for (int i = 0; i < results.size(); ++i) text += std::string(results.GetTestPartResult(i).message()) + "\n";
  return text;
}

// Every tree the installers, stop, purge and migration touch, some nested paths in them, and the trees
// the sandbox lays over the host.
const char* const kFresh[] = {"/etc/cni",
                              "/etc/rancher",
                              "/etc/runit",
                              "/etc/sablewire",
                              "/etc/systemd/system",
                              "/opt/cni",
                              "/opt/oskava",
                              "/opt/sablewire",
                              "/run/cloud-init",
                              "/run/flannel",
                              "/run/k3s",
                              "/run/netns",
                              "/usr/local/bin",
                              "/usr/local/lib/systemd",
                              "/var/lib/cni",
                              "/var/lib/kubelet",
                              "/var/lib/rancher",
                              "/var/log/containers",
                              "/var/log/pods",
                              "/var/oskava",
                              "/data",
                              "/tmp"};
// These are only written to, not expected to be empty: some, like /etc, are parents of the trees
// above, and others lie nested inside them.
const char* const kMore[] = {"/etc",
                             "/var",
                             "/opt",
                             "/run",
                             "/usr",
                             "/root",
                             "/data/rke2",
                             "/data/kubelet",
                             "/var/lib/rancher/k3s/agent/images",
                             "/etc/rancher/k3s",
                             "/run/k3s/containerd",
                             "/opt/cni/bin",
                             "/dev/shm",
                             "/var/tmp"};

TEST(Sandbox, WritesToProtectedPathsNeverReachTheHost) {
  std::vector<std::string> paths(std::begin(kFresh), std::end(kFresh));
  paths.insert(paths.end(), std::begin(kMore), std::end(kMore));
  const std::string marker = ".sw-sandbox-probe-" + std::to_string(::getpid());
  std::set<std::string> existed;
  for (const auto& p : paths) {
    // Recorded before the run, because the later check is that presence is unchanged, not that the
    // path is missing.
    if (exists(p)) existed.insert(p);
  }
  std::set<std::string> rootBefore = rootEntries();

  std::string script;
  for (const char* p : kFresh) {
    // /tmp holds the work and working directories the harness shares.
    if (std::string(p) == "/tmp") continue;
    // The echo runs when the directory is missing as well as when it has entries; ls -A counts dot
    // files too. These checks come before the writes below, which would fill the same directories.
    script += fmt::format("[ -d {0} ] && [ -z \"$(ls -A {0})\" ] || echo 'not empty: {0}'\n", p);
  }
  for (const auto& p : paths)
    script += fmt::format("mkdir -p {0} && echo x > {0}/{1} && echo 'wrote {0}'\n", p, marker);
  // As the last command, this one decides the script's exit status. An earlier failed write does
  // not show in the status, so each path is also looked for by its own "wrote" line.
  script += "mkdir /sw-new-top-level-" + std::to_string(::getpid()) + " && echo 'wrote /'\n";
  RunResult r = runInSandbox({"/bin/sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("not empty"), std::string::npos) << r.out;
  // The newline matters: without it "wrote /etc" would satisfy the search for "wrote /".
  EXPECT_NE(r.out.find("wrote /\n"), std::string::npos) << r.out;

  for (const auto& p : paths) {
    EXPECT_NE(r.out.find("wrote " + p + "\n"), std::string::npos) << r.out;
    bool leaked = exists(p + "/" + marker);
    EXPECT_FALSE(leaked) << p << " on the host got the sandbox's file";
    // Removed at once, since a leftover marker would keep the rmdir calls below from working.
    if (leaked) ::unlink((p + "/" + marker).c_str());
    // Compares both ways, so a host path that vanished during the run fails here as well as one
    // that appeared.
    EXPECT_EQ(exists(p), existed.count(p) == 1) << p << " appeared on the host";
  }
  EXPECT_EQ(rootEntries(), rootBefore) << "the host's root directory changed";
  // Put back what a broken sandbox created, deepest first, only while empty.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Length is enough for the order because a child path is longer than its parent:
  // /etc/rancher/k3s (16) comes before /etc/rancher (12). rmdir refuses a directory with entries,
  // so host content stays.
  for (const auto& p : paths) {
    if (existed.count(p) == 0) ::rmdir(p.c_str());
  }
  ::rmdir(("/sw-new-top-level-" + std::to_string(::getpid())).c_str());
}

// Makes two host directories but shares only one, then tries to read the other, to write to the
// shared one, the working directory and the source tree, and to find the tool.
TEST(Sandbox, OnlyNamedHostDirectoriesAreVisible) {
  std::string hidden = makeTempDir("hidden");
  writeText(hidden + "/secret", "host\n");
  std::string shared = makeTempDir("shared");
  std::string probe = sourceDir() + "/.sw-sandbox-probe-" + std::to_string(::getpid());
  Sandbox sb;
  sb.shared = {shared};
  RunResult r = runInSandbox({"/bin/sh", "-c",
                              "cat " + hidden +
                                  "/secret 2>/dev/null && echo 'hidden visible'\n"
                                  "echo from-sandbox > " +
                                  shared +
                                  "/note\n"
                                  "echo cwd > note\n"
                                  "touch " +
                                  probe +
                                  " 2>/dev/null && echo 'sources writable'\n"
                                  "test -x " +
                                  toolPath() + " && echo 'tool visible'\n"},
                             sb);
  // The status is that of the final test -x line; the cat and touch before it are meant to fail.
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared as a whole, so the secret's own text or either of the other echoes would break it.
  EXPECT_EQ(r.out, "tool visible\n");
  EXPECT_EQ(readText(shared + "/note"), "from-sandbox\n");
  EXPECT_EQ(readText(r.cwd + "/note"), "cwd\n");
  EXPECT_FALSE(exists(probe));
  ::unlink(probe.c_str());
}

TEST(Sandbox, RemovalsAreTakenLiterally) {
  Sandbox sb;
  for (const char* p : {"/etc/sw-glob-a", "/etc/sw-glob-b", "/etc/sw glob c", "/data/gone/file"})
    sb.files[p] = {"x"};
  // The pattern must match only a file really named with a star, so sw-glob-a and sw-glob-b stay.
  // The name with spaces must go as one path, not as three words, and the directory must go along
  // with its file.
  sb.remove = {"/etc/sw-glob-*", "/etc/sw glob c", "/data/gone"};
  // The dots in the grep pattern match a hyphen or a space, so "sw glob c" would be listed had it
  // survived. ls /data should add nothing, as gone was its only entry.
  sb.after = "ls -1 /etc | grep 'sw.glob'; ls /data";
  RunResult r = runInSandbox({"true"}, sb);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.after, "sw-glob-a\nsw-glob-b\n");
}

TEST(Sandbox, AFailedSandboxStopsWith125) {
  std::string cwd = makeTempDir("kept");
  writeText(cwd + "/keep", "host file\n");
  std::string fakeBin = makeTempDir("fake-unshare");
  // Placed first on PATH, this takes the place of the real unshare and fails without starting
  // anything; mode 0755 lets it be executed.
  writeText(fakeBin + "/unshare",
            "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n", 0755);
  struct Case {
    const char* name;
    Sandbox sb;
    bool failingUnshare;  // an unshare on PATH that fails as it does without the privilege
    const char* tmpdir;   // TEST_TMPDIR, empty: the test's
    const char* message;
  } cases[] = {
      {"mount failure",
       [] {
         Sandbox sb;
         sb.shared = {"/nonexistent-sw-share"};
         return sb;
       }(),
       false, "", "cannot make /nonexistent-sw-share visible"},
      {"unshare failure", {}, true, "", "unshare failed"},
      {"no work directory", {}, false, "/nonexistent-sw-tmp", "no work directory"},
      {"relative removal",
       [] {
         Sandbox sb;
         sb.remove = {"etc/rancher"};
         return sb;
       }(),
       false, "", "refusing to remove"},
      {"removal outside",
       [] {
         Sandbox sb;
         // Starts with /etc but resolves to /work, so a check of the prefix alone would let it
         // through.
         sb.remove = {"/etc/../work"};
         return sb;
       }(),
       false, "", "refusing to remove"},
      {"removal through a link",
       [] {
         Sandbox sb;
         // /etc/mtab is commonly a symbolic link into /proc, so this path begins in /etc yet leads
         // out of it.
         sb.remove = {"/etc/mtab/x"};
         return sb;
       }(),
       false, "", "is outside the sandbox's trees"},
      {"removal of the shared working directory",
       [&] {
         Sandbox sb;
         sb.cwd = cwd;
         sb.remove = {cwd};
         return sb;
       }(),
       false, "", "is visible there"},
  };
  std::set<std::string> rootBefore = rootEntries();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the destructors restore the environment before the next
    // case starts.
    std::optional<ScopedEnv> path, tmpdir;
    // The old PATH stays behind the fake directory so that other programs are still found; it has
    // to be set, as its value is appended.
    if (c.failingUnshare) path.emplace("PATH", fakeBin + ":" + std::getenv("PATH"));
    if (*c.tmpdir != '\0') tmpdir.emplace("TEST_TMPDIR", c.tmpdir);
    RunResult r;
    // The harness reports a failed sandbox as a test failure, so it is caught here and searched.
    // Output of "ran" would mean that the command was started after all.
    std::string failures = failuresOf([&] { r = runInSandbox({"/bin/sh", "-c", "echo ran"}, c.sb); });
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(failures.find("sandbox"), std::string::npos) << failures;
    EXPECT_NE(failures.find(c.message), std::string::npos) << failures;
  }
  EXPECT_EQ(readText(cwd + "/keep"), "host file\n");
  EXPECT_EQ(rootEntries(), rootBefore) << "the host's root directory changed";
}

// Calls the script directly, past the harness, with work directories it has to reject. Paths built
// on an empty value or on "/" would start at the host's root: "" followed by "/etc" is "/etc".
TEST(Sandbox, TheScriptRefusesAnEmptyWorkDirectory) {
  std::string cwd = makeTempDir("script");
  std::set<std::string> rootBefore = rootEntries();
  for (const char* work : {"", "/", "relative"}) {
    // With --fork, unshare passes on its child's exit status, so 125 is the script's own. Private
    // propagation keeps mounts made in the new namespace from reaching the host.
    Command c{"unshare",
              {"--mount", "--propagation", "private", "--pid", "--fork", "--kill-child", "--mount-proc", "--",
               "/bin/sh", sourceDir() + "/tests/e2e/harness/sandbox_run.sh", work, "", cwd, "--", "true"}};
    CommandOutput o = HostCommandRunner().run(c);
    EXPECT_EQ(o.exitCode, 125) << work;
    EXPECT_NE(o.err.find("sandbox: the work directory"), std::string::npos) << o.err;
  }
  EXPECT_EQ(rootEntries(), rootBefore) << "the host's root directory changed";
}

TEST(Sandbox, ProcessesEndWithTheSandbox) {
  std::vector<std::string> daemon = uniqueSleep(1);
  RunResult r = runInSandbox({"/bin/sh", "-c",
                              daemon[0] + " " + daemon[1] +
                                  " >/dev/null 2>&1 &\n"
                                  "tr '\\0' ' ' </proc/1/cmdline; echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Its own process table: the first process is the sandbox's.
  EXPECT_NE(r.out.find("sandbox_run.sh"), std::string::npos) << r.out;
  // The host's /proc also lists processes of nested process namespaces, so a survivor would be
  // found under its host id.
  std::vector<pid_t> left = hostProcesses(daemon);
  EXPECT_TRUE(left.empty()) << "a process outlived its sandbox";
  for (pid_t p : left) ::kill(p, SIGKILL);
}

TEST(Sandbox, StandinsComeFirstOnThePath) {
  RunResult r = runInSandbox({"/bin/sh", "-c", "command -v systemctl"});
  EXPECT_EQ(r.out, sourceDir() + "/standin/host/bin/systemctl\n");
  Sandbox real;
  real.standins = false;
  r = runInSandbox({"/bin/sh", "-c", "command -v systemctl || echo none"}, real);
  EXPECT_EQ(r.out.find("standin"), std::string::npos) << r.out;
}

// The stand-in service managers start only what the sandbox holds: a service installed in it, never one
// outside a sandbox (no marker: as on the bare host) nor an executable of the host's own trees.
TEST(Sandbox, StandinsStartOnlyTheSandboxsOwnExecutables) {
  struct Case {
    const char* name;
    const char* before;  // shell commands run first
    const char* execStart;
    bool marker;
    const char* out;
  } cases[] = {
      {"installed in the sandbox", "", "/usr/local/bin/k3s server", true, "status 0\nstarted\n"},
      {"outside a sandbox", "", "/usr/local/bin/k3s server", false,
       "status 1\nstand-in systemctl: refusing to start k3s: not in a test sandbox (no "
       "/run/sablewire-test-sandbox)\nnothing ran\n"},
      {"the host's executable", "", "/usr/bin/touch /run/ran", true,
       "status 1\nstand-in systemctl: refusing to start k3s: /usr/bin/touch is not in the sandbox's own "
       "directories\nnothing ran\n"},
      {"a link to the host's executable", "ln -s /usr/bin/touch /usr/local/bin/k3s\n",
       "/usr/local/bin/k3s /run/ran", true,
       "status 1\nstand-in systemctl: refusing to start k3s: /usr/bin/touch is not in the sandbox's own "
       "directories\nnothing ran\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.files["/etc/systemd/system/k3s.service"] = {std::string("[Service]\nExecStart=") + c.execStart + "\n"};
    // The link case creates /usr/local/bin/k3s itself, and ln -s would fail if the file were
    // already there.
    if (*c.before == '\0') {
      sb.files["/usr/local/bin/k3s"] = {"#!/bin/sh\necho started >/run/ran\nexec sleep 600\n", 0755};
    }
    if (!c.marker) sb.remove = {"/run/sablewire-test-sandbox"};
    // The loop waits at most 600 times 0.1 s, about a minute, and is skipped when the start was
    // refused. If touch did run, it would leave an empty /run/ran, cat would succeed and "nothing
    // ran" would be missing, so the comparison still notices.
    RunResult r = runInSandbox(
        {"/bin/sh", "-c",
         std::string(c.before) + "status=0; systemctl start k3s 2>/run/err || status=$?\n"
                                 // Started detached: wait for it to say so.
                                 "i=0; while [ $status = 0 ] && [ ! -s /run/ran ] && [ $i -lt 600 ]; do "
                                 "sleep 0.1; i=$((i+1)); done\n"
                                 "echo \"status $status\"; cat /run/err; cat /run/ran 2>/dev/null || "
                                 "echo 'nothing ran'\n"},
        sb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Sandbox, PrivateNetworkHasOnlyLoopback) {
  // A port busy on the host is free in a sandbox of its own network.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // A failure of python3 for whatever reason prints "busy", so that answer means something only
  // next to the "bound" expected first from the same script.
  std::string bindScript = fmt::format(
      "python3 -c \"import socket; s = socket.socket(); s.bind(('127.0.0.1', {})); s.listen(); "
      "print('bound')\" "
      "2>/dev/null || echo busy\n",
      ntohs(addr.sin_port));

  Sandbox own;
  own.privateNetwork = true;
  // ip prints "1: lo: <LOOPBACK,...", whose second field is "lo:". A further interface that is up
  // would add a line.
  RunResult r = runInSandbox({"/bin/sh", "-c", bindScript + "ip -o link show up | cut -d' ' -f2"}, own);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bound\nlo:\n");

  // Without a private network the sandbox meets the listener above, so the descriptor must stay
  // open until this run is over.
  r = runInSandbox({"/bin/sh", "-c", bindScript});
  EXPECT_EQ(r.out, "busy\n");
  ::close(fd);
}

TEST(Sandbox, SessionKeepsFilesAndDaemonsUntilItEnds) {
  std::vector<std::string> daemon = uniqueSleep(2);
  std::string marker = "/etc/rancher/sw-session-" + std::to_string(::getpid());
  {
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {"sensor: {}\n", 0600};
    sb.env = {"FROM_SANDBOX=1"};
    sb.privateNetwork = true;
    // The enclosing braces end the session before the last search of the host, which relies on its
    // destructor having stopped the daemon.
    SandboxSession s(sb);
    ASSERT_TRUE(s.ok());
    RunResult first = s.run({"/bin/sh", "-c",
                             "setsid " + daemon[0] + " " + daemon[1] +
                                 " >/dev/null 2>&1 &\n"
                                 "echo kept > " +
                                 marker + "; cat /etc/sablewire/sablewirectl.yaml"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "sensor: {}\n");
    // The background shell may not have exec'd the daemon yet when the command returns.
    for (int i = 0; i < 100 && hostProcesses(daemon).empty(); ++i) ::usleep(50'000);
    EXPECT_EQ(hostProcesses(daemon).size(), 1u) << "the daemon runs on between commands";

    SessionCommand next;
    next.env = {"FROM_COMMAND=2"};
    next.stdinText = "input\n";
    next.after = "echo after; cat " + marker;
    // Reads standard input, the first command's file and both environments, then counts the daemon
    // from inside. NULs become spaces, so the daemon's line ends in a space, and the leading ^
    // leaves out the shell and grep, which only contain the text. Exit code 3 shows that the
    // command's own status is returned.
    RunResult second =
        s.run({"/bin/sh", "-c",
               "cat; cat " + marker +
                   "; echo $FROM_SANDBOX $FROM_COMMAND\n"
                   "for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline; echo; done | grep -c '^" +
                   daemon[0] + " " + daemon[1] +
                   " $'\n"
                   "exit 3"},
              next);
    EXPECT_EQ(second.status, 3) << second.err;
    EXPECT_EQ(second.out, "input\nkept\n1 2\n1\n");
    EXPECT_EQ(second.after, "after\nkept\n");
    RunResult tool = s.runTool({"version", "-s"});
    EXPECT_EQ(tool.status, 0) << tool.err;
    // Checked while the session is still open, so the file is absent from the host even during its
    // life, not merely cleaned up at the end.
    EXPECT_FALSE(exists(marker));
  }
  std::vector<pid_t> left = hostProcesses(daemon);
  EXPECT_TRUE(left.empty()) << "a daemon outlived its session";
  for (pid_t p : left) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace sw::e2e
