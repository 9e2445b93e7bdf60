#include "install/migration.h"

#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "host/processes.h"
#include "install/k3s_installer.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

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
  EXPECT_FALSE(processNameFromStatus("State:\tS\n"));
  EXPECT_EQ(*processNameFromStatus("Name:\t\n"), "");
}

class ProcTable : public ::testing::Test {
 protected:
  void proc(int pid, const std::string& name, const std::string& exe) {
    std::string dir = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(mem.mkdirAll(dir, 0555));
    if (!name.empty()) {
      ASSERT_TRUE(mem.writeFile(dir + "/status", "Name:\t" + name + "\nState:\tS\n", 0444));
    }
    if (!exe.empty()) {
      ASSERT_TRUE(mem.symlink(exe, dir + "/exe"));
    }
  }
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
  EXPECT_EQ(getK3S().error().message(), "could not determine if k3s is running on this system")
      << "no kubeconfig yet";
  file(kK3SKubeconfig);
  EXPECT_EQ(*getK3S(), "/usr/local/bin/k3s");
}

TEST_F(ProcTable, UnreadableExecutableEndsTheSearch) {
  proc(40, "k3s-server", "");
  proc(41, "k3s", "/usr/local/bin/k3s");
  file("/usr/local/bin/k3s");
  file(kK3SKubeconfig);
  EXPECT_EQ(getK3S().error().message(), "could not find executable path of k3s-server");
}

TEST_F(ProcTable, UnreadableProcessTableIsFatal) {
  auto r = getK3S();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().fatal());
  EXPECT_EQ(r.error().message().rfind("error retrieving processes: ", 0), 0u);
}

// The marker a migration leaves once K3s is stopped: resumed only while the snapshot it names is there.
TEST(MigrationTest, UnfinishedMigrationNeedsItsMarkerAndItsSnapshot) {
  MemoryFileSystem mem;
  ScopedFs scope{&mem};
  auto none = unfinishedMigration();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().isNotFound()) << "no marker: a fresh installation, nothing to warn about";

  const std::string snapshot = "/opt/sablewire/etcd-snapshots/k3s-migration-1";
  ASSERT_TRUE(mem.mkdirAll(dirName(kMigrationMarker), 0755));
  ASSERT_TRUE(mem.writeFile(kMigrationMarker, snapshot + "\n", 0644));
  auto gone = unfinishedMigration();
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().isNotFound()) << "a marker without its snapshot is worth a warning";
  EXPECT_EQ(gone.error().message(), "the snapshot " + snapshot + " of an interrupted migration is gone");

  ASSERT_TRUE(mem.writeFile(snapshot, "{}", 0600));
  EXPECT_EQ(*unfinishedMigration(), snapshot);
}

}  // namespace
}  // namespace sw
