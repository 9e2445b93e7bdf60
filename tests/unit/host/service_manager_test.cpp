/*
 * Checks the two service managers, SystemDService and RunItService, and NewServiceManager, which
 * chooses between them by what is on PATH. In most tests a RecordingRunner notes the commands and
 * fails on request, and a MemoryFileSystem takes the files, so command lists, contents, modes and
 * error texts can be compared exactly. Where the code touches the host directly, the test body
 * runs in a sandbox with emptied directories and returns a text report that is compared outside.
 * The scoped helpers restore what they replaced, so they must live as long as the calls they are
 * to catch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/embedded.h"
#include "base/log.h"
#include "base/text_template.h"
#include "host/runit_service.h"
#include "host/systemd_service.h"
#include "test_paths.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::RecordingRunner;
using testtools::ScopedEnv;
using testtools::ScopedFs;
using testtools::ScopedRunner;
using testtools::TempDir;

// The whole unit, compared byte for byte including the empty line at the end, so a change to the
// template needs the same change here. The test's Command appears in ExecStart and its DataDir in
// the path of the passwd file. %N and %n stay as they are for systemd to expand, and a leading '-'
// tells systemd to tolerate a missing file or a failing command.
const char* kWantUnit = R"([Unit]
Description=Rancher Kubernetes Engine v2 (server)
Documentation=https://docs.rke2.io
Wants=network-online.target
After=network-online.target
Conflicts=rke2-agent.service

[Install]
WantedBy=multi-user.target

[Service]
Type=notify
EnvironmentFile=-/etc/default/%N
EnvironmentFile=-/etc/sysconfig/%N
EnvironmentFile=-/usr/local/lib/systemd/system/%N.env
KillMode=process
Delegate=yes
LimitNOFILE=1048576
LimitNPROC=infinity
LimitCORE=infinity
TasksMax=infinity
TimeoutStartSec=0
Restart=always
RestartSec=5s
ExecStartPre=/bin/sh -xc '! /usr/bin/systemctl is-enabled --quiet nm-cloud-setup.service'
ExecStartPre=-/sbin/modprobe br_netfilter
ExecStartPre=-/sbin/modprobe overlay
ExecStartPre=-/bin/rm -f /var/lib/rancher/rke2/server/cred/passwd
ExecStart=/usr/local/bin/rke2 server
ExecStopPost=-/bin/sh -c "systemd-cgls /system.slice/%n | grep -Eo '[0-9]+ (containerd|kubelet)' | awk '{print $1}' | xargs -r kill"

)";

// Changes the global log level for its own lifetime and then restores the earlier one, so a test
// that needs debug output does not affect the tests after it.
class LogLevel {
 public:
  explicit LogLevel(log::Level l) : old_(log::level()) { log::setLevel(l); }
  ~LogLevel() { log::setLevel(old_); }

 private:
  log::Level old_;
};

// Ends each entry with a newline. An empty list gives an empty string, which is why "calls: " runs
// straight into the next entry in the sandbox report below.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(SystemDServiceTest, VerbsActOnTheServiceAndFailuresPassUnwrapped) {
  for (const char* name : {"k3s", "rke2-server"}) {
    SCOPED_TRACE(name);
    RecordingRunner r;
    ScopedRunner scoped(&r);
    // The verbs use the name alone; neither path turns up in the recorded commands.
    SystemDService s(name, "/usr/local/bin/x", "/var/lib/x");
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Stop());
    ASSERT_TRUE(s.Restart());
    ASSERT_TRUE(s.Enable());
    ASSERT_TRUE(s.DaemonReload());
    std::string n = name;
    // Starts are queued, never awaited (the units would let systemctl wait for ever); a restart awaits
    // the stop, so the readiness wait that follows cannot meet the old server.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"systemctl --no-block start " + n, "systemctl stop " + n,
                                                 "systemctl stop " + n, "systemctl --no-block start " + n,
                                                 "systemctl enable " + n, "systemctl daemon-reload"}));
    // Start does not ask for stderr to be merged into its output, as Status does, and leaves the
    // command's environment unset.
    EXPECT_FALSE(r.commands[0].combineOutput);
    EXPECT_FALSE(r.commands[0].env.has_value());
    // A failing stop must end the restart after one call, so that no start is queued while the old
    // server may still be running. A failing start is seen after two calls. In both cases the
    // runner's error arrives with no text added.
    for (const char* verb : {"stop", "start"}) {
      r.failures = {{verb, 5}};
      // The runner keeps its list across calls, so it is emptied before each round is counted.
      r.calls.clear();
      auto st = s.Restart();
      ASSERT_FALSE(st) << verb;
      EXPECT_EQ(st.error().message(), "exit status 5");
      EXPECT_EQ(r.calls.size(), std::string(verb) == "stop" ? 1u : 2u) << verb;
    }
  }
}

TEST(SystemDServiceTest, StatusReturnsCombinedOutputEvenWhenTheCommandFails) {
  RecordingRunner r;
  r.output = "active (running)\nwarning on stderr\n";
  ScopedRunner scoped(&r);
  SystemDService s("rke2-server", "", "");
  // Status returns text and error side by side, so a caller can show the text whatever the exit
  // code was.
  ServiceStatus running = s.Status();
  EXPECT_TRUE(running.error);
  EXPECT_EQ(running.output, r.output);
  EXPECT_EQ(r.calls, std::vector<std::string>{"systemctl status rke2-server"});
  EXPECT_TRUE(r.commands[0].combineOutput);

  // A stopped service: systemctl exits 3 and its output says why; both come back.
  r.output = "rke2-server.service - Rancher Kubernetes Engine v2 (server)\n   Active: inactive (dead)\n";
  r.failures["status"] = 3;
  ServiceStatus stopped = s.Status();
  EXPECT_EQ(stopped.output, r.output);
  ASSERT_FALSE(stopped.error);
  EXPECT_EQ(stopped.error.error().message(), "exit status 3");
}

TEST(SystemDServiceTest, WritesAndRemovesTheRKE2Unit) {
  RecordingRunner r;
  ScopedRunner scopedRunner(&r);
  MemoryFileSystem m;
  ScopedFs scopedFs(&m);
  SystemDService s("rke2-server", "/usr/local/bin/rke2", "/var/lib/rancher/rke2");
  ::testing::internal::CaptureStderr();
  // The file system is still empty, so this also shows that the unit directory is created on the
  // way.
  ASSERT_TRUE(s.WriteServiceFile());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("configured /etc/systemd/system/rke2-server.service"), std::string::npos) << err;
  EXPECT_EQ(*m.readFile(kRKE2UnitPath), kWantUnit);
  EXPECT_EQ(m.modeOf(kRKE2UnitPath), 0744u);
  EXPECT_EQ(m.modeOf(kSystemdUnitDir), 0755u);
  // One reload follows the write, so that systemd picks up the new unit; writing neither enables
  // nor starts the service.
  EXPECT_EQ(r.calls, std::vector<std::string>{"systemctl daemon-reload"});

  // Writing again replaces the file whole; removing twice succeeds and reloads each time.
  ASSERT_TRUE(s.WriteServiceFile());
  EXPECT_EQ(*m.readFile(kRKE2UnitPath), kWantUnit);
  r.calls.clear();
  ASSERT_TRUE(s.RemoveServiceFile());
  EXPECT_FALSE(m.exists(kRKE2UnitPath));
  ASSERT_TRUE(s.RemoveServiceFile());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"systemctl daemon-reload", "systemctl daemon-reload"}));

  // A reload failure is the operation's failure.
  r.failures["daemon-reload"] = 1;
  // The write itself works here. Only the reload fails, and its error comes back as the runner
  // gave it.
  EXPECT_EQ(s.WriteServiceFile().error().message(), "exit status 1");
}

TEST(SystemDServiceTest, UnitDirectoryFailureIsReturnedUnwrapped) {
  RecordingRunner r;
  ScopedRunner scopedRunner(&r);
  MemoryFileSystem m;
  ScopedFs scopedFs(&m);
  ASSERT_TRUE(m.mkdirAll("/etc", 0755));
  // A plain file where a directory is needed stops mkdir at /etc/systemd, before the unit is
  // opened or systemctl is called.
  ASSERT_TRUE(m.writeFile("/etc/systemd", "not a dir", 0644));
  SystemDService s("rke2-server", "/usr/local/bin/rke2", "/var/lib/rancher/rke2");
  EXPECT_EQ(s.WriteServiceFile().error().message(), "mkdir /etc/systemd: not a directory");
  // Nothing was written, so there must be no reload either.
  EXPECT_TRUE(r.calls.empty());
}

TEST(SystemDServiceTest, K3sUnitIsNeverWrittenOrRemoved) {
  RecordingRunner r;
  ScopedRunner scopedRunner(&r);
  MemoryFileSystem m;
  ScopedFs scopedFs(&m);
  ASSERT_TRUE(m.mkdirAll(kSystemdUnitDir, 0755));
  // The RKE2 unit holds a marker text that would change or vanish if either call acted on that
  // path for the k3s service.
  ASSERT_TRUE(m.writeFile(kRKE2UnitPath, "keep", 0744));
  // Set to Debug so that the notices searched for below are printed whatever level was in force
  // before.
  LogLevel debug(log::Level::Debug);
  SystemDService s("k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.WriteServiceFile());
  ASSERT_TRUE(s.RemoveServiceFile());
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t first = err.find("write service file not supported for k3s");
  ASSERT_NE(first, std::string::npos) << err;
  // Writing and removing log the same words, so the second search starts just past the first hit
  // to prove that there are two notices.
  EXPECT_NE(err.find("write service file not supported for k3s", first + 1), std::string::npos) << err;
  EXPECT_EQ(*m.readFile(kRKE2UnitPath), "keep");
  EXPECT_TRUE(r.calls.empty());
}

// Disable and ResetFailed ask the host itself whether a unit file exists, so they run in a sandbox
// with an empty /etc/systemd/system. Disable looks for the service's own unit (k3s.service is K3s's
// installation script's), ResetFailed for RKE2's.
TEST(SystemDServiceTest, DisableAndResetFailedOnlyWithTheUnitFile) {
  // Results are gathered as text inside the sandbox, in the order of the steps, and compared once
  // outside it.
  std::string report = testtools::runSandboxed({kSystemdUnitDir}, [] {
    RecordingRunner r;
    setRunner(&r);
    std::string out;
    // Without any unit file both operations succeed and run nothing, which the report shows as an
    // empty call list.
    for (const char* name : {"k3s", "rke2-server"}) {
      SystemDService s(name, "", "");
      bool disabled = s.Disable().has_value();
      bool reset = s.ResetFailed().has_value();
      out += fmt::format("absent {}: {} {}\n", name, disabled, reset);
    }
    out += "calls: " + joined(r.calls);
    // Only RKE2's unit exists now, which tells the two checks apart: Disable for k3s still does
    // nothing, while ResetFailed runs systemctl and returns its exit status 2.
    std::ofstream(kRKE2UnitPath) << "x";
    r.failures["reset-failed"] = 2;
    SystemDService s("k3s", "", "");
    bool disabled = s.Disable().has_value();
    auto reset = s.ResetFailed();
    out += fmt::format("present: {} {}\n", disabled, reset ? "ok" : reset.error().message());
    out += "calls: " + joined(r.calls);
    // Emptied so that the last list in the report holds nothing but the disable command, which
    // runs once k3s has a unit of its own.
    r.calls.clear();
    std::ofstream(std::string(kSystemdUnitDir) + "/k3s.service") << "x";
    out += fmt::format("own unit: {}\n", s.Disable().has_value());
    out += "calls: " + joined(r.calls);
    // The installed runner is a local of this lambda, so the pointer must be cleared before the
    // lambda returns.
    setRunner(nullptr);
    return out;
  });
  EXPECT_EQ(report,
            "absent k3s: true true\n"
            "absent rke2-server: true true\n"
            "calls: "
            "present: true exit status 2\n"
            "calls: systemctl reset-failed k3s\n"
            "own unit: true\n"
            "calls: systemctl disable k3s\n");
}

TEST(RunItServiceTest, VerbsAndNoOps) {
  RecordingRunner r;
  ScopedRunner scoped(&r);
  RunItService s("k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s");
  r.failures = {{"enable", 1}, {"disable", 1}, {"status", 1}};  // would show if anything ran
  // For runit these three succeed without running a command, and Status has no text to give.
  ASSERT_TRUE(s.Enable());
  ASSERT_TRUE(s.Disable());
  ServiceStatus status = s.Status();
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.output, "");
  EXPECT_TRUE(r.calls.empty());
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  // Restart is a single sv command here, unlike SystemDService, which issues a stop and then a
  // start.
  ASSERT_TRUE(s.Restart());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"sv start k3s", "sv stop k3s", "sv restart k3s"}));
  r.failures["stop"] = 1;
  EXPECT_EQ(s.Stop().error().message(), "exit status 1");
}

// Gives the text of an embedded file, or an empty string for an unknown name; ScriptsAreValidShell
// turns that into a failure when it looks for the "#!/bin/sh" line.
std::string embeddedText(const char* name) {
  const embedded::File* f = embedded::find(name);
  return f != nullptr ? std::string(f->data) : "";
}

TEST(RunItServiceTest, ScriptsAreValidShell) {
  // Of the four scripts the run script is the one rendered with values; the check, finish and log
  // scripts are used as they are embedded.
  auto run = renderTemplate("run", embeddedText(kRunitRunScript),
                            {{"Command", "/usr/local/bin/k3s"}, {"DataDir", "/var/lib/rancher/k3s"}});
  ASSERT_TRUE(run);
  // The data directory has to land inside double quotes, so that a path with a space remains one
  // argument to rm.
  EXPECT_NE(run->find("rm -f \"/var/lib/rancher/k3s/server/cred/passwd\"\n"), std::string::npos);
  // With exec the server replaces the shell, so the process that runit supervises and signals is
  // the server itself.
  EXPECT_NE(run->find("\nexec \"/usr/local/bin/k3s\" server\n"), std::string::npos);
  for (const std::string& script : {*run, embeddedText(kRunitCheckScript), embeddedText(kRunitFinishScript),
                                    embeddedText(kRunitLogScript)}) {
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check.
    EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
    // With -n the shell parses the script without executing it, so a real sh can check the syntax
    // while none of the script's commands run.
    CommandOutput out = HostCommandRunner().run(sw::Command{"sh", {"-n", "-c", script}});
    EXPECT_TRUE(out.status) << out.err << script;
  }
}

// Describes a service directory in one line per entry: missing, a link with its target, or the
// octal mode with " dir" for a directory. The names come from a fixed list, so the order is stable
// and two descriptions can be compared as strings.
std::string describeTree(const std::string& root) {
  std::ostringstream out;
  for (const char* rel : {"", "/run", "/check", "/finish", "/log", "/log/run", "/control", "/control/t"}) {
    std::string p = root + rel;
    struct stat st {};
    // lstat looks at the link itself, so control/t is described even when its target does not
    // exist in the sandbox.
    if (::lstat(p.c_str(), &st) != 0) {
      out << p << " missing\n";
    } else if (S_ISLNK(st.st_mode)) {
      char buf[256] = {};
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
      // readlink adds no terminator, so its return value sets the length; a failure returns -1 and
      // gives an empty target.
      out << p << " -> " << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
    } else {
      // The mask keeps the permission and special bits and drops the file type, which " dir"
      // reports instead.
      out << p << fmt::format(" {:o}{}\n", st.st_mode & 07777, S_ISDIR(st.st_mode) ? " dir" : "");
    }
  }
  return out.str();
}

// The control link is made on the host itself, so the whole service directory is written in a sandbox
// with an empty /etc.
TEST(RunItServiceTest, WritesTheServiceDirectoryAndReplacesTheControlEntry) {
  std::string report = testtools::runSandboxed({"/etc"}, [] {
    ::umask(022);
    // The umask set above makes the modes in the report independent of the environment: 022 takes
    // nothing away from 0755 or 0744.
    RunItService s("k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s");
    const std::string dir = s.serviceDir();
    std::string out;
    auto write = [&](const char* label) {
      auto st = s.WriteServiceFile();
      out += std::string(label) + ": " + (st ? "ok" : st.error().message()) + "\n";
    };
    write("first");
    // This first tree is the reference for the rewrites below and appears in full in the expected
    // report.
    std::string first = describeTree(dir);
    out += first;
    // Compares the four written scripts with their sources. The read results are dereferenced
    // unchecked, so call this only after a write that succeeded.
    auto contentOk = [&] {
      auto run = renderTemplate("run", embeddedText(kRunitRunScript),
                                {{"Command", s.Command}, {"DataDir", s.DataDir}});
      bool ok = *HostFileSystem().readFile(dir + "/run") == *run &&
                *HostFileSystem().readFile(dir + "/check") == embeddedText(kRunitCheckScript) &&
                *HostFileSystem().readFile(dir + "/finish") == embeddedText(kRunitFinishScript) &&
                *HostFileSystem().readFile(dir + "/log/run") == embeddedText(kRunitLogScript);
      return std::string(ok ? "contents ok\n" : "contents differ\n");
    };
    out += contentOk();
    // The control link from the first write is still there and symlink() fails on an existing
    // name, so a second write has to remove it first.
    write("again");
    out += describeTree(dir) == first ? "same tree\n" : "tree differs\n";
    ::unlink((dir + "/control/t").c_str());
    // The link had to be unlinked first: opening it for writing would have followed it to its
    // target and left no plain file here.
    std::ofstream(dir + "/control/t") << "file";
    write("over a file");
    out += describeTree(dir) == first ? "same tree\n" : "tree differs\n";
    ::unlink((dir + "/control/t").c_str());
    ::symlink("/elsewhere", (dir + "/control/t").c_str());
    write("over another link");
    out += describeTree(dir) == first ? "same tree\n" : "tree differs\n";
    out += contentOk();
    out += std::string("remove: ") + (s.RemoveServiceFile() ? "ok" : "failed") + "\n";
    // Removing a directory that is already gone counts as success.
    out += std::string("removed again: ") + (s.RemoveServiceFile() ? "ok" : "failed") + "\n";
    struct stat st {};
    out += ::lstat(dir.c_str(), &st) == 0 ? "still there\n" : "gone\n";
    return out;
  });
  EXPECT_EQ(report,
            "first: ok\n"
            "/etc/runit/sv/k3s 755 dir\n"
            "/etc/runit/sv/k3s/run 744\n"
            "/etc/runit/sv/k3s/check 744\n"
            "/etc/runit/sv/k3s/finish 744\n"
            "/etc/runit/sv/k3s/log 755 dir\n"
            "/etc/runit/sv/k3s/log/run 744\n"
            "/etc/runit/sv/k3s/control 755 dir\n"
            "/etc/runit/sv/k3s/control/t -> /usr/bin/runit-service-down\n"
            "contents ok\n"
            "again: ok\n"
            "same tree\n"
            "over a file: ok\n"
            "same tree\n"
            "over another link: ok\n"
            "same tree\n"
            "contents ok\n"
            "remove: ok\n"
            "removed again: ok\n"
            "gone\n");
}

// Each block gets its own file system with an obstacle further along the write: first the sv
// directory, then the check script, the control directory and the control link. The messages share
// one prefix, and the text after it names the step and the path that failed.
TEST(RunItServiceTest, FailuresNameTheStep) {
  RunItService s("k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s");
  {
    MemoryFileSystem m;
    ScopedFs scoped(&m);
    ASSERT_TRUE(m.mkdirAll("/etc", 0755));
    ASSERT_TRUE(m.writeFile("/etc/runit", "", 0644));
    EXPECT_EQ(s.WriteServiceFile().error().message(),
              "problem creating runit service: failed to create dir /etc/runit/sv: mkdir /etc/runit: not a "
              "directory");
  }
  {
    MemoryFileSystem m;
    ScopedFs scoped(&m);
    // A directory occupies the name of the check script, so opening that name for writing fails
    // although its parent is fine.
    ASSERT_TRUE(m.mkdirAll("/etc/runit/sv/k3s/check", 0755));
    EXPECT_EQ(s.WriteServiceFile().error().message(),
              "problem creating runit service: failed to write /etc/runit/sv/k3s/check: open "
              "/etc/runit/sv/k3s/check: "
              "is a directory");
  }
  {
    MemoryFileSystem m;
    ScopedFs scoped(&m);
    ASSERT_TRUE(m.mkdirAll("/etc/runit/sv/k3s/log", 0755));
    ASSERT_TRUE(m.writeFile("/etc/runit/sv/k3s/control", "", 0644));
    EXPECT_EQ(s.WriteServiceFile().error().message(),
              "problem creating runit service: failed to create dir /etc/runit/sv/k3s/control: mkdir "
              "/etc/runit/sv/k3s/control: not a directory");
  }
  {
    // The control entry cannot be replaced, or the link cannot be made.
    struct RefusingFs : MemoryFileSystem {
      // Names the operation to refuse, "symlink" or "remove"; empty lets both through. It can
      // change between writes, so the same tree serves the three steps below.
      std::string refuse;
      Status removeAll(const std::string& p) override {
        return refuse == "remove" ? fail(pathError("unlinkat", p, EPERM)) : MemoryFileSystem::removeAll(p);
      }
      Status symlink(const std::string& target, const std::string& link) override {
        if (refuse == "symlink") return fail(pathError("symlink " + target, link, EROFS));
        return MemoryFileSystem::symlink(target, link);
      }
    } m;
    ScopedFs scoped(&m);
    m.refuse = "symlink";
    EXPECT_EQ(
        s.WriteServiceFile().error().message(),
        "problem creating runit service: failed to create symlink /usr/bin/runit-service-down -> "
        "/etc/runit/sv/k3s/control/t : symlink /usr/bin/runit-service-down /etc/runit/sv/k3s/control/t: "
        "read-only file system");
    // The link is made after the scripts, and a failure there does not take back what was already
    // written.
    EXPECT_TRUE(m.exists("/etc/runit/sv/k3s/log/run"));
    m.refuse = "";
    // A complete write in between puts the link in place, so the refused removal that follows
    // concerns an entry that really exists.
    ASSERT_TRUE(s.WriteServiceFile());
    m.refuse = "remove";
    EXPECT_EQ(
        s.WriteServiceFile().error().message(),
        "problem creating runit service: failed to remove existing symlink /usr/bin/runit-service-down -> "
        "/etc/runit/sv/k3s/control/t: unlinkat /etc/runit/sv/k3s/control/t: operation not permitted");
  }
}

// The whole service directory through the in-memory file system: a control entry that links to a
// directory is replaced by the link, and the directory it pointed to is left alone.
TEST(RunItServiceTest, ControlEntryReplacedWithoutFollowingIt) {
  MemoryFileSystem m;
  ScopedFs scoped(&m);
  ASSERT_TRUE(m.mkdirAll("/etc/runit/sv/k3s/control", 0755));
  ASSERT_TRUE(m.mkdirAll("/srv/keep", 0755));
  ASSERT_TRUE(m.writeFile("/srv/keep/file", "kept", 0644));
  ASSERT_TRUE(m.symlink("/srv/keep", "/etc/runit/sv/k3s/control/t"));
  RunItService s("k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s");
  ASSERT_TRUE(s.WriteServiceFile());
  EXPECT_EQ(*m.readlink("/etc/runit/sv/k3s/control/t"), kRunitServiceDown);
  EXPECT_EQ(*m.readFile("/srv/keep/file"), "kept");
  EXPECT_EQ(m.modeOf("/etc/runit/sv/k3s/finish"), 0744u);
  EXPECT_EQ(*m.readFile("/etc/runit/sv/k3s/finish"), embeddedText(kRunitFinishScript));
}

// Values that would end a line, an argument or a quoted string in the unit or the run script are
// refused before anything is written.
TEST(ServiceFilesTest, UnsafeValuesAreRefusedBeforeWriting) {
  // Each case spoils one value and leaves the other good, so the cause must name the right field.
  // The refused value is shown escaped, a line break as \n, which keeps the message on one line.
  struct Case {
    const char* command;
    const char* dataDir;
    const char* cause;
  } cases[] = {
      {"/usr/local/bin/rke2", "/var/lib/rancher/rke2\nExecStartPre=/bin/touch /pwned",
       "invalid DataDir \"/var/lib/rancher/rke2\\nExecStartPre=/bin/touch /pwned\": it holds a line break"},
      {"/usr/local/bin\"; touch /pwned; \"/rke2", "/var/lib/rancher/rke2",
       "invalid Command \"/usr/local/bin\\\"; touch /pwned; \\\"/rke2\": it holds a quote"},
      {"/opt/%n/rke2", "/var/lib/rancher/rke2", "invalid Command \"/opt/%n/rke2\": it holds a percent sign"},
      {"rke2", "/var/lib/rancher/rke2", "invalid Command \"rke2\": not an absolute path"},
  };
  RecordingRunner r;
  ScopedRunner scopedRunner(&r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    MemoryFileSystem m;
    ScopedFs scoped(&m);
    SystemDService unit("rke2-server", c.command, c.dataDir);
    EXPECT_EQ(unit.WriteServiceFile().error().message(),
              std::string("failed to execuate template: ") + c.cause);
    EXPECT_FALSE(m.exists(kRKE2UnitPath));
    // The runit writer gives the same cause behind its own prefix. That includes the percent sign,
    // although %n is expanded only in a systemd unit.
    RunItService runit("k3s", c.command, c.dataDir);
    EXPECT_EQ(runit.WriteServiceFile().error().message(),
              std::string("problem creating runit service: failed to execuate template: ") + c.cause);
    // Not even the parent directory exists, so the values are checked before any directory is
    // made.
    EXPECT_FALSE(m.exists("/etc/runit"));
  }
  // One runner serves all the cases, so an empty list here means that no refused write led to a
  // reload.
  EXPECT_TRUE(r.calls.empty());
}

const std::string kStandinBin = std::string(SW_SOURCE_DIR) + "/standin/host/bin";

TEST(NewServiceManagerTest, SystemctlOnThePathDecides) {
  {
    ScopedEnv path("PATH", kStandinBin);
    auto m = NewServiceManager("rke2-server", "/usr/local/bin/rke2", "/var/lib/rancher/rke2");
    // The factory returns a common interface; the cast yields null for the other type, which makes
    // it the test of the choice.
    auto* sd = dynamic_cast<SystemDService*>(m.get());
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->Name, "rke2-server");
    EXPECT_EQ(sd->Command, "/usr/local/bin/rke2");
    EXPECT_EQ(sd->DataDir, "/var/lib/rancher/rke2");
  }
  TempDir empty;
  // An empty directory as the whole PATH hides the host's own systemctl. There is no sv on it
  // either, yet runit is chosen, so it is what remains when systemctl is not found.
  ScopedEnv path("PATH", empty.path);
  auto m = NewServiceManager("k3s", "", "");
  auto* ri = dynamic_cast<RunItService*>(m.get());
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(ri->Name, "k3s");
  EXPECT_EQ(ri->serviceDir(), "/etc/runit/sv/k3s");
}

// The stand-in systemctl and sv record their calls; the real command runner finds them on PATH. That PATH
// holds the stand-ins and the one harmless tool they use, nothing else: were a stand-in missing, the test
// fails instead of running the host's own systemctl. The stand-ins also start the service they are told
// to when it is defined, so the calls run in a sandbox with an empty /etc, /usr/local/bin and /run: the
// host's own K3s (its unit or /usr/local/bin/k3s) is not there to be started.
TEST(NewServiceManagerTest, StandinsRecordRealCalls) {
  TempDir tmp;
  const std::string bin = tmp.path + "/bin";
  ASSERT_TRUE(HostFileSystem().mkdirAll(bin, 0755));
  // Looked up while PATH is still the normal one; inside the sandbox it is narrowed to the new bin
  // directory.
  std::string tr = lookPath("tr"), dirname = lookPath("dirname");
  ASSERT_FALSE(tr.empty());
  ASSERT_FALSE(dirname.empty());
  for (const auto& [name, target] :
       {std::pair<std::string, std::string>{"systemctl", kStandinBin + "/systemctl"},
        {"sv", kStandinBin + "/sv"},
        {"tr", tr},
        {"dirname", dirname}}) {
    ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + name).c_str()), 0) << name;
  }
  // The service stand-ins find their helper beside their own directory.
  ASSERT_EQ(::symlink((kStandinBin + "/../service.py").c_str(), (tmp.path + "/service.py").c_str()), 0);
  const std::string logPath = tmp.path + "/standin.log";
  std::string report = testtools::runSandboxed({"/etc", "/usr/local/bin", "/run"}, [&] {
    ScopedEnv path("PATH", bin);
    ScopedEnv logEnv("SW_STANDIN_LOG", logPath);
    // Only the stop verb is told to fail. Its exit code 3 has to travel through a real process and
    // come back as "exit status 3".
    ScopedEnv failStop("SW_STANDIN_FAIL_stop", "3");
    ScopedEnv state("SW_STANDIN_STATE", tmp.path + "/state");
    // Null selects the real command runner, so these calls start processes instead of being
    // recorded in memory.
    ScopedRunner host(nullptr);
    auto m = NewServiceManager("k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s");
    std::string out = dynamic_cast<SystemDService*>(m.get()) != nullptr ? "systemd\n" : "not systemd\n";
    auto started = m->Start();
    out += "start: " + (started ? std::string("ok") : started.error().message()) + "\n";
    auto stopped = m->Stop();
    out += "stop: " + (stopped ? std::string("ok") : stopped.error().message()) + "\n";
    auto restarted = RunItService("k3s", "", "").Restart();
    out += "restart: " + (restarted ? std::string("ok") : restarted.error().message()) + "\n";
    return out;
  });
  EXPECT_EQ(report, "systemd\nstart: ok\nstop: exit status 3\nrestart: ok\n");
  // The log holds arguments without the command name: the first two lines come from systemctl and
  // the last from sv. The failed stop is recorded as well.
  EXPECT_EQ(*HostFileSystem().readFile(logPath), "--no-block start k3s\nstop k3s\nrestart k3s\n");
}

}  // namespace
}  // namespace sw
