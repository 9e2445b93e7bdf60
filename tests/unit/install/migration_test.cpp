/*
 * Covers the decisions made before and during a move from K3s to RKE2: which etcd snapshot belongs
 * to a migration, which running process is the K3s to migrate, and whether an earlier run was
 * interrupted. Processes come from a /proc tree in an in-memory file system, where a status file
 * supplies name, state and user ids and an exe link supplies the executable. getK3S combines these
 * with file ownership and the kubeconfig, and its errors are either ordinary, meaning no K3s was
 * found, or fatal, meaning the run must stop. The interrupted case is read back from a marker file
 * whose lines record the stages already done.
 */
#include "install/migration.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/filesystem.h"
#include "host/processes.h"
#include "install/k3s_installer.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

// The name must be followed by a dash at the start of the entry, so rke-migration-1 does not pick
// up rke-migration-12. Among several matches the last in name order wins, here the one ending in
// the later timestamp 1700000000. No match gives an empty string.
TEST(MigrationTest, SnapshotIsSingledOutExactly) {
  struct Case {
    std::vector<std::string> entries;  // in name order, as the directory lists them
    std::string name, want;
  } cases[] = {
      {{"rke-migration-1-sensor-1700000000", "rke-migration-12-sensor-1600000000"},
       "rke-migration-1",
       "rke-migration-1-sensor-1700000000"},
      {{"rke-migration-12-sensor-1600000000"}, "rke-migration-1", ""},
      {{"rke-migration-7-sensor-1600000000", "rke-migration-7-sensor-1700000000"},
       "rke-migration-7",
       "rke-migration-7-sensor-1700000000"},
      {{"old-rke-migration-7-x", "rke-migration-70-y"}, "rke-migration-7", ""},
      {{}, "rke-migration-3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(selectSnapshot(c.entries, c.name), c.want) << c.name;
}

TEST(MigrationTest, ProcessNameFromStatus) {
  EXPECT_EQ(*processNameFromStatus("Name:\tk3s-server\nUmask:\t0022\nState:\tS (sleeping)\n"), "k3s-server");
  EXPECT_EQ(*processNameFromStatus("Umask:\t0022\nName:\tcontainerd\n"), "containerd");
  // A missing Name line yields no result, while a Name line with nothing after the tab yields an
  // empty name; callers can tell the two apart.
  EXPECT_FALSE(processNameFromStatus("State:\tS\n"));
  EXPECT_EQ(*processNameFromStatus("Name:\t\n"), "");
}

// Builds a process table by hand. /proc does not exist until a test creates it, and that absence
// is itself a tested condition.
class ProcTable : public ::testing::Test {
 protected:
  // An empty name leaves out the status file and an empty exe leaves out the link, which imitates
  // a process that vanished or cannot be read. The ids are the real, effective, saved and file
  // system user ids, in that order.
  void proc(int pid, const std::string& name, const std::string& exe,
            const std::string& uids = "0\t0\t0\t0") {
    std::string dir = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(mem.mkdirAll(dir, 0555));
    if (!name.empty()) {
      ASSERT_TRUE(
          mem.writeFile(dir + "/status", "Name:\t" + name + "\nState:\tS\nUid:\t" + uids + "\n", 0444));
    }
    if (!exe.empty()) {
      ASSERT_TRUE(mem.symlink(exe, dir + "/exe"));
    }
  }
  // Mode 0755 leaves the file without write access for group and others, one of the things getK3S
  // demands of an executable it will use.
  void file(const std::string& path) {
    ASSERT_TRUE(mem.mkdirAll(dirName(path), 0755));
    ASSERT_TRUE(mem.writeFile(path, "x", 0755));
  }
  MemoryFileSystem mem;
  ScopedFs scope{&mem};
};

TEST_F(ProcTable, RunningK3sIsFoundThroughItsExecutable) {
  ASSERT_TRUE(mem.mkdirAll("/proc/self", 0555));  // not a process id
  proc(1, "systemd", "/usr/lib/systemd/systemd");
  proc(7, "", "");  // ended between the listing and the read: passed over with a warning
  proc(40, "k3s-server", "/usr/local/bin/k3s");
  file("/usr/local/bin/k3s");
  // The K3s process and its executable are both there, yet the search fails until the kubeconfig
  // exists as well.
  EXPECT_EQ(getK3S("/usr/local/bin").error().message(),
            "could not determine if k3s is running on this system")
      << "no kubeconfig yet";
  file(kK3SKubeconfig);
  EXPECT_EQ(*getK3S("/usr/local/bin"), "/usr/local/bin/k3s");
}

TEST_F(ProcTable, UnreadableExecutableEndsTheSearch) {
  // Process 40 carries a K3s name but has no exe link. The search stops with an error there and
  // does not go on to 41, which would have qualified.
  proc(40, "k3s-server", "");
  proc(41, "k3s", "/usr/local/bin/k3s");
  file("/usr/local/bin/k3s");
  file(kK3SKubeconfig);
  EXPECT_EQ(getK3S("/usr/local/bin").error().message(), "could not find executable path of k3s-server");
}

// Both the real and the effective id must be 0. "1000 0 0 0" is a set-uid start by a user and "0
// 1000 0 0" has given up root; neither counts. A missing or malformed Uid line is treated as not
// root.
TEST(MigrationTest, RootFromStatus) {
  EXPECT_TRUE(runsAsRootFromStatus("Name:\tk3s\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"));
  EXPECT_FALSE(runsAsRootFromStatus("Name:\tk3s\nUid:\t65534\t65534\t65534\t65534\n"));
  EXPECT_FALSE(runsAsRootFromStatus("Uid:\t1000\t0\t0\t0\n")) << "a set-uid program started by a user";
  EXPECT_FALSE(runsAsRootFromStatus("Uid:\t0\t1000\t0\t0\n"));
  EXPECT_FALSE(runsAsRootFromStatus("Name:\tk3s\n"));
  EXPECT_FALSE(runsAsRootFromStatus("Uid:\tx\n"));
  // Only the zombie state counts as exited; a status text without a State line does not.
  EXPECT_TRUE(exitedFromStatus("Name:\tk3s\nState:\tZ (zombie)\n"));
  EXPECT_FALSE(exitedFromStatus("Name:\tk3s\nState:\tS (sleeping)\n"));
  EXPECT_FALSE(exitedFromStatus("Name:\tk3s\n"));
}

// Only root's K3s, run from where this host installs it, is taken, and only when no one else could have
// written its executable: an unprivileged look-alike changes nothing, a tampered K3s stops the run.
TEST_F(ProcTable, OnlyRootsOwnK3sIsTaken) {
  file(kK3SKubeconfig);
  file("/usr/local/bin/k3s");
  file("/tmp/k3s-helper");
  file("/var/lib/rancher/k3s/data/abc123/bin/k3s");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the executable, or the error
    // Fatal cases are those where a root K3s was found but its executable could have been changed
    // by someone else. Skipping such a process would hide the problem, so the run has to stop.
    bool fatal = false;
  } cases[] = {
      {"unprivileged look-alike",
       [&] { proc(30, "k3s-helper", "/tmp/k3s-helper", "65534\t65534\t65534\t65534"); },
       "could not determine if k3s is running on this system"},
      {"root process elsewhere", [&] { proc(30, "k3s-helper", "/tmp/k3s-helper"); },
       "could not determine if k3s is running on this system"},
      {"set-uid from a user", [&] { proc(30, "k3s", "/usr/local/bin/k3s", "1000\t0\t0\t0"); },
       "could not determine if k3s is running on this system"},
      {"installed k3s", [&] { proc(30, "k3s-server", "/usr/local/bin/k3s"); }, "/usr/local/bin/k3s"},
      {"re-executed from the data directory",
       [&] { proc(30, "k3s-server", "/var/lib/rancher/k3s/data/abc123/bin/k3s"); },
       "/var/lib/rancher/k3s/data/abc123/bin/k3s"},
      {"an ended k3s first, the running one after",
       [&] {
         proc(30, "k3s", "");
         // Writes over the status file that proc() made with state S. An ended process has no
         // readable executable, and unless it is passed over first it would end the search as an
         // unreadable one does.
         ASSERT_TRUE(
             mem.writeFile("/proc/30/status", "Name:\tk3s\nState:\tZ (zombie)\nUid:\t0\t0\t0\t0\n", 0444));
         proc(31, "k3s-server", "/usr/local/bin/k3s");
       },
       "/usr/local/bin/k3s"},
      {"look-alike first, k3s after",
       [&] {
         proc(30, "k3s-helper", "/tmp/k3s-helper", "65534\t65534\t65534\t65534");
         proc(31, "k3s-server", "/usr/local/bin/k3s");
       },
       "/usr/local/bin/k3s"},
      {"writable by others",
       [&] {
         proc(30, "k3s-server", "/usr/local/bin/k3s");
         // Mode 0757 gives others the write bit, while the owner is still root; the mode alone is
         // enough for the refusal.
         ASSERT_TRUE(mem.writeFile("/usr/local/bin/k3s", "x", 0757));
       },
       "refusing to run /usr/local/bin/k3s: writable by group or others (mode 0757)", true},
      {"owned by a user",
       [&] {
         proc(30, "k3s-server", "/usr/local/bin/k3s");
         mem.chown("/usr/local/bin/k3s", 1000);
       },
       "refusing to run /usr/local/bin/k3s: owned by uid 1000, not root", true},
      {"in a directory others may write",
       [&] {
         proc(30, "k3s-server", "/var/lib/rancher/k3s/data/abc123/bin/k3s");
         ASSERT_TRUE(mem.mkdirAll("/var/lib/rancher/k3s/data", 0755));
         // The file itself stays owned by root, but the owner of its directory could replace it,
         // so the directories above the executable are examined too.
         mem.chown("/var/lib/rancher/k3s/data/abc123", 1000);
       },
       "refusing to run /var/lib/rancher/k3s/data/abc123/bin/k3s: directory /var/lib/rancher/k3s/data/abc123 "
       "is "
       "owned by uid 1000, not root",
       true},
  };
  // All cases share one file system, so the process table, the files' modes and the owners are
  // reset before each. Without that, the 0757 mode or the uid 1000 of one case would decide the
  // next.
  for (const auto& c : cases) {
    ASSERT_TRUE(mem.removeAll("/proc"));
    for (const char* f : {"/usr/local/bin/k3s", "/var/lib/rancher/k3s/data/abc123/bin/k3s"}) {
      file(f);
      mem.chown(f, 0);
    }
    mem.chown("/var/lib/rancher/k3s/data/abc123", 0);
    ASSERT_TRUE(mem.mkdirAll("/proc", 0555));
    c.arrange();
    auto r = getK3S("/usr/local/bin");
    if (r) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      // Checked only on failure: a result that carries a path has no error to ask.
      EXPECT_EQ(r.error().fatal(), c.fatal) << c.name;
    }
  }
}

// Nothing has created /proc here. Failing to list processes differs from finding no K3s, since it
// leaves the question open, so the error is fatal.
TEST_F(ProcTable, UnreadableProcessTableIsFatal) {
  auto r = getK3S("/usr/local/bin");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().fatal());
  EXPECT_EQ(r.error().message().rfind("error retrieving processes: ", 0), 0u);
}

// The marker a migration leaves once its snapshot is taken: its stages, resumed while K3s's kubeconfig and
// token are there to finish with; a snapshot gone before the restore means a fresh RKE2, the marker removed.
TEST(MigrationTest, UnfinishedMigrationFollowsItsMarker) {
  MemoryFileSystem mem;
  ScopedFs scope{&mem};
  // The result has two layers: success or error outside, and inside an optional that is empty when
  // there is no migration to resume.
  auto none = unfinishedMigration();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no marker: a fresh installation";

  const std::string snapshot = "/opt/sablewire/etcd-snapshots/rke-migration-1-sensor-1700000000";
  ASSERT_TRUE(mem.mkdirAll(dirName(kMigrationMarker), 0755));
  ASSERT_TRUE(mem.mkdirAll(dirName(kK3SKubeconfig), 0755));
  ASSERT_TRUE(mem.mkdirAll(dirName(kK3STokenPath), 0755));
  ASSERT_TRUE(mem.writeFile(kK3SKubeconfig, "kubeconfig", 0600));
  ASSERT_TRUE(mem.writeFile(kK3STokenPath, "K10secret\n", 0600));

  ::testing::internal::CaptureStderr();
  // The marker holds only the snapshot path, and no such file exists. With no restore recorded,
  // this is answered by a warning and a clean start, not by an error.
  ASSERT_TRUE(mem.writeFile(kMigrationMarker, snapshot + "\n", 0600));
  auto gone = unfinishedMigration();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "nothing left to restore: RKE2 is installed afresh";
  EXPECT_NE(err.find("the snapshot " + snapshot + " of an interrupted migration is gone"), std::string::npos)
      << err;
  EXPECT_FALSE(mem.exists(kMigrationMarker)) << "warned about once, not on every run";

  ASSERT_TRUE(mem.writeFile(snapshot, "{}", 0600));
  // The first line is the snapshot path. Further lines add an image to keep or name a finished
  // stage, and a stage without its line, here "restored", reads as false.
  ASSERT_TRUE(
      mem.writeFile(kMigrationMarker, snapshot + "\nimage example.invalid/pause:3.6\nk3s-disabled\n", 0600));
  auto found = unfinishedMigration();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->snapshot, snapshot);
  EXPECT_EQ((*found)->images, std::vector<std::string>{"example.invalid/pause:3.6"});
  EXPECT_TRUE((*found)->k3sDisabled);
  EXPECT_FALSE((*found)->restored);

  // The same loss of the snapshot that cancelled the migration earlier is harmless now, since the
  // marker has the "restored" line.
  ASSERT_TRUE(mem.removeAll(snapshot));
  ASSERT_TRUE(mem.writeFile(kMigrationMarker, snapshot + "\nk3s-disabled\nrestored\n", 0600));
  auto restored = unfinishedMigration();
  ASSERT_TRUE(restored && *restored) << "once restored, the cluster no longer needs its snapshot";
  EXPECT_TRUE((*restored)->restored);

  // Removes one needed file at a time and writes it back afterwards, so the message can be checked
  // to name exactly the one that is gone. The refusal holds even for a migration that is already
  // restored.
  for (const char* needed : {kK3SKubeconfig, kK3STokenPath}) {
    ASSERT_TRUE(mem.removeAll(needed));
    auto refused = unfinishedMigration();
    ASSERT_FALSE(refused) << needed;
    EXPECT_EQ(refused.error().message(),
              fmt::format("cannot finish the interrupted migration recorded in {}: {} is gone; remove that "
                          "file to install rke2 afresh without the k3s cluster's objects",
                          kMigrationMarker, needed));
    ASSERT_TRUE(mem.writeFile(needed, "x", 0600));
  }
  ASSERT_TRUE(clearMigrationMarker());
  EXPECT_FALSE(mem.exists(kMigrationMarker));
  EXPECT_TRUE(clearMigrationMarker()) << "no marker is no error";
}

}  // namespace
}  // namespace sw
