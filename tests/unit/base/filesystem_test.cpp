// The file-system handle's contract, held by the host's file system and the in-memory one alike.
#include "base/filesystem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::TempDir;

// Each case runs on both implementations, under a root directory of its own.
class FileSystemContract : public ::testing::TestWithParam<std::string> {
 protected:
  // The parameter picks the implementation under test, and any value but "host" gives the
  // in-memory one. GoogleTest builds a new fixture for each case, so no files carry over. The
  // in-memory root is created first because a write there needs an existing parent directory.
  void SetUp() override {
    if (GetParam() == "host") {
      ASSERT_FALSE(tmp.path.empty());
      root = tmp.path;
      f = &host;
    } else {
      root = "/root-dir";
      ASSERT_TRUE(mem.mkdirAll(root, 0755));
      f = &mem;
    }
  }
  // Joins the text without cleaning it, so a ".." or doubled slash in a test path reaches the file
  // system exactly as written.
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // Keeps the order readDir gives, which the callers compare against a sorted list. A readDir that
  // fails yields the same empty list as an empty directory.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = f->readDir(dir);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  TempDir tmp;
  HostFileSystem host;
  MemoryFileSystem mem;
  // Points at `host` or `mem` in this same fixture and owns nothing. Tests go through it so that
  // one body serves both implementations.
  FileSystem* f = nullptr;
  std::string root;
};

TEST_P(FileSystemContract, WriteReplacesALinkAtTheTargetInsteadOfFollowingIt) {
  ASSERT_TRUE(f->writeFile(at("victim"), "keep", 0644));
  ASSERT_TRUE(f->symlink(at("victim"), at("unit")));
  ASSERT_TRUE(f->writeFile(at("unit"), "new", 0744));
  // Had the write opened the path through the link, "new" would have landed in `victim` and `unit`
  // would still be a link.
  EXPECT_EQ(*f->readFile(at("victim")), "keep");
  EXPECT_EQ(*f->readFile(at("unit")), "new");
  EXPECT_FALSE(f->lstat(at("unit"))->isSymlink);
  // A dangling link is replaced the same way, not used to create its target.
  ASSERT_TRUE(f->symlink(at("elsewhere"), at("dangling")));
  ASSERT_TRUE(f->writeFile(at("dangling"), "x", 0600));
  EXPECT_FALSE(f->exists(at("elsewhere")));
  EXPECT_EQ(names(root), (std::vector<std::string>{"dangling", "unit", "victim"}))
      << "no temporary file left";
}

TEST_P(FileSystemContract, WriteGivesExactlyTheAskedMode) {
  // With this umask a mode merely passed to open would lose its group and other bits, 0644
  // becoming 0600, so the write has to set the mode on its own. The umask belongs to the whole
  // process and is therefore put back after the loop.
  mode_t old = ::umask(077);
  struct Step {
    mode_t mode;
    mode_t want;
  } steps[] = {{0644, 0644}, {0600, 0600}, {0755, 0755}, {0744, 0744}};
  // Each step rewrites the same file, so the mode must also change when the target already exists,
  // both to a looser one (0600 to 0755) and to a tighter one (0755 to 0744).
  for (const auto& s : steps) {
    ASSERT_TRUE(f->writeFile(at("file"), "x", s.mode));
    EXPECT_EQ(f->stat(at("file"))->mode, s.want) << std::oct << s.mode;
  }
  ::umask(old);
}

TEST_P(FileSystemContract, WriteFailuresNameTheTarget) {
  // The message carries the path the caller asked for, even though it is the parent directory that
  // is absent and whatever temporary name the write may use.
  EXPECT_EQ(f->writeFile(at("missing/file"), "x", 0644).error().message(),
            "open " + at("missing/file") + ": no such file or directory");
  ASSERT_TRUE(f->mkdirAll(at("dir"), 0755));
  EXPECT_EQ(f->writeFile(at("dir"), "x", 0644).error().message(), "open " + at("dir") + ": is a directory");
}

TEST_P(FileSystemContract, LinksAreNodesOfTheirOwn) {
  ASSERT_TRUE(f->mkdirAll(at("real/sub"), 0755));
  ASSERT_TRUE(f->writeFile(at("real/sub/file"), "data", 0600));
  ASSERT_TRUE(f->symlink(at("real"), at("link")));
  // The first argument is stored as the link's text and need not exist. Here it is relative, and
  // readlink must hand it back unchanged.
  ASSERT_TRUE(f->symlink("gone", at("dangling")));

  EXPECT_EQ(*f->readlink(at("link")), at("real"));
  EXPECT_EQ(*f->readlink(at("dangling")), "gone");
  EXPECT_TRUE(f->lstat(at("link"))->isSymlink);
  // stat and exists resolve the link, while lstat describes the link itself. That is why
  // `dangling` does not exist below and yet has an lstat entry.
  EXPECT_TRUE(f->stat(at("link"))->isDir);
  EXPECT_EQ(*f->readFile(at("link/sub/file")), "data") << "links along a path are followed";
  EXPECT_FALSE(f->exists(at("dangling")));
  EXPECT_TRUE(f->lstat(at("dangling"))->isSymlink);
  // Creating a link refuses a name already taken, unlike writeFile and rename, which replace what
  // is there.
  EXPECT_EQ(f->symlink("x", at("link")).error().message(), "symlink x " + at("link") + ": file exists");
  EXPECT_EQ(f->readlink(at("real")).error().message(), "readlink " + at("real") + ": invalid argument");
  EXPECT_EQ(f->lstat(at("none")).error().message(), "lstat " + at("none") + ": no such file or directory");
}

TEST_P(FileSystemContract, RemoveAllNeverFollowsALinkOutOfTheTree) {
  ASSERT_TRUE(f->mkdirAll(at("outside"), 0755));
  ASSERT_TRUE(f->writeFile(at("outside/file"), "kept", 0644));
  ASSERT_TRUE(f->mkdirAll(at("tree/a"), 0755));
  ASSERT_TRUE(f->writeFile(at("tree/a/f"), "x", 0644));
  // This link lies inside the tree to be removed and leads out of it. The removal must delete the
  // link as an entry and not descend through it, which the surviving `outside/file` proves at the
  // end.
  ASSERT_TRUE(f->symlink(at("outside"), at("tree/a/out")));
  ASSERT_TRUE(f->symlink(at("outside"), at("link-to-dir")));

  ASSERT_TRUE(f->removeAll(at("link-to-dir")));
  EXPECT_FALSE(f->lstat(at("link-to-dir")));
  ASSERT_TRUE(f->removeAll(at("tree")));
  EXPECT_FALSE(f->lstat(at("tree")));
  EXPECT_EQ(*f->readFile(at("outside/file")), "kept");
  // Removing what is already gone succeeds, even when the parents are missing too, so a caller can
  // repeat a removal. removeTree differs here and reports the missing path.
  EXPECT_TRUE(f->removeAll(at("tree")));
  EXPECT_TRUE(f->removeAll(at("no/parent/either")));
}

TEST_P(FileSystemContract, RenameReplacesTheTarget) {
  ASSERT_TRUE(f->writeFile(at("new"), "new", 0600));
  ASSERT_TRUE(f->writeFile(at("victim"), "keep", 0600));
  ASSERT_TRUE(f->symlink(at("victim"), at("target")));
  // The link at the target is itself replaced, so `victim` keeps its content. A rename that
  // resolved the link would have overwritten it.
  ASSERT_TRUE(f->rename(at("new"), at("target")));
  EXPECT_EQ(*f->readFile(at("target")), "new");
  EXPECT_EQ(*f->readFile(at("victim")), "keep");
  EXPECT_FALSE(f->exists(at("new")));
  ASSERT_TRUE(f->mkdirAll(at("d/e"), 0755));
  // A directory moves together with its content: `d/e` is found as `moved/e`.
  ASSERT_TRUE(f->rename(at("d"), at("moved")));
  EXPECT_TRUE(f->stat(at("moved/e"))->isDir);
  EXPECT_EQ(f->rename(at("none"), at("x")).error().message(),
            "rename " + at("none") + " " + at("x") + ": no such file or directory");
}

// A removal given from outside (a pod's host path) is taken literally: anything that would need cleaning
// or leaves the root is refused, and nothing anywhere is touched.
TEST_P(FileSystemContract, RemoveTreeRefusesPathsThatNeedCleaningOrLeaveTheRoot) {
  ASSERT_TRUE(f->mkdirAll(at("data/sensor/pcap"), 0755));
  ASSERT_TRUE(f->writeFile(at("data/sensor/pcap/a"), "x", 0644));
  ASSERT_TRUE(f->mkdirAll(at("victim"), 0755));
  ASSERT_TRUE(f->writeFile(at("victim/f"), "keep", 0644));
  // `database` begins with the same letters as `data`, so a plain prefix comparison would take it
  // for a path below the root. The check has to include the separator.
  ASSERT_TRUE(f->mkdirAll(at("database"), 0755));
  const std::string data = at("data");
  const std::string unclean = "a path with an empty, \".\" or \"..\" part or a trailing \"/\" is not removed";
  struct Case {
    std::string root, path, why;
  };
  // Several of these paths would lead to something real if they were cleaned first:
  // `data/sensor/../../victim` resolves to the existing `victim`. The last two rows refuse the
  // root argument itself, for being "/" or for ending in a slash.
  const std::vector<Case> cases = {
      {data, data + "/../victim", unclean},
      {data, data + "/sensor/../../victim", unclean},
      {data, data + "/..", unclean},
      {data, data + "/./sensor", unclean},
      {data, data + "//sensor", unclean},
      {data, data + "/sensor/", unclean},
      {data, data + "/", unclean},
      {data, at("database"), "not below " + data},
      {data, at("victim"), "not below " + data},
      {data, "relative/path", "not below " + data},
      {"/", at("victim"), "\"/\" is not a directory to remove from"},
      {data + "/", data + "/sensor", "\"" + data + "/\" is not a directory to remove from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = f->removeTree(c.root, c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remove " + c.path + ": " + c.why);
    // Every refusal of a path's form carries EINVAL, which keeps it distinct from ELOOP for a link
    // and from ENOENT or ENOTDIR for a missing path.
    EXPECT_EQ(st.error().code(), EINVAL);
  }
  EXPECT_EQ(*f->readFile(at("victim/f")), "keep");
  EXPECT_TRUE(f->exists(at("data/sensor/pcap/a")));
  EXPECT_TRUE(f->exists(at("database")));
}

// The root may be a link (a data disk linked in by the administrator) and is followed; a link anywhere
// below it is refused, whether on the way or at the path itself.
TEST_P(FileSystemContract, RemoveTreeFollowsOnlyTheRoot) {
  ASSERT_TRUE(f->mkdirAll(at("etc"), 0755));
  ASSERT_TRUE(f->writeFile(at("etc/victim2"), "keep", 0644));
  ASSERT_TRUE(f->mkdirAll(at("data/sensor"), 0755));
  ASSERT_TRUE(f->symlink(at("etc"), at("data/link")));
  ASSERT_TRUE(f->symlink(at("etc/victim2"), at("data/sensor/last")));
  ASSERT_TRUE(f->mkdirAll(at("disk/sensor/pcap"), 0755));
  ASSERT_TRUE(f->writeFile(at("disk/sensor/pcap/a"), "x", 0644));
  ASSERT_TRUE(f->writeFile(at("disk/other"), "y", 0644));
  ASSERT_TRUE(f->symlink(at("disk"), at("linked-data")));

  const std::string data = at("data");
  struct Case {
    std::string path, link;
  };
  // `link` names the component the error must blame, the first link met on the way. For
  // `data/link/victim2` that is `data/link`, not the full path asked for.
  for (const Case& c : std::vector<Case>{{data + "/link/victim2", data + "/link"},
                                         {data + "/link", data + "/link"},
                                         {data + "/sensor/last", data + "/sensor/last"}}) {
    SCOPED_TRACE(c.path);
    auto st = f->removeTree(data, c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remove " + c.path + ": " + c.link + " is a symbolic link, not followed");
    EXPECT_EQ(st.error().code(), ELOOP);
  }
  EXPECT_EQ(*f->readFile(at("etc/victim2")), "keep");
  EXPECT_TRUE(f->lstat(at("data/link"))->isSymlink);
  EXPECT_TRUE(f->lstat(at("data/sensor/last"))->isSymlink);

  // The root resolves to `disk`, so the files removed are those in `disk/sensor/pcap`. The parent
  // `disk/sensor` stays, since only the named path goes.
  ASSERT_TRUE(f->removeTree(at("linked-data"), at("linked-data/sensor/pcap")));
  EXPECT_FALSE(f->exists(at("disk/sensor/pcap")));
  EXPECT_TRUE(f->exists(at("disk/sensor")));
  // The root itself: its content goes, the administrator's link stays.
  ASSERT_TRUE(f->removeTree(at("linked-data"), at("linked-data")));
  EXPECT_TRUE(f->lstat(at("linked-data"))->isSymlink);
  // Both `sensor` and `other` are gone from the directory behind the link.
  EXPECT_EQ(names(at("disk")), std::vector<std::string>{});
  // A plain directory as the root goes whole.
  ASSERT_TRUE(f->mkdirAll(at("plain/a"), 0755));
  ASSERT_TRUE(f->removeTree(at("plain"), at("plain")));
  EXPECT_FALSE(f->lstat(at("plain")));
}

// A path that is not there is told apart from a refusal by its code, ENOENT or ENOTDIR.
TEST_P(FileSystemContract, RemoveTreeOfAMissingPath) {
  ASSERT_TRUE(f->mkdirAll(at("data"), 0755));
  ASSERT_TRUE(f->writeFile(at("data/file"), "x", 0644));
  struct Case {
    std::string root, path;
    int code;
  };
  // The code follows the component that stops the walk: `data/file` is a regular file, so going
  // below it gives ENOTDIR, while an absent component, or an absent root, gives ENOENT.
  for (const Case& c : std::vector<Case>{{at("data"), at("data/none"), ENOENT},
                                         {at("data"), at("data/none/deeper"), ENOENT},
                                         {at("data"), at("data/file/below"), ENOTDIR},
                                         {at("nodata"), at("nodata/x"), ENOENT}}) {
    SCOPED_TRACE(c.path);
    auto st = f->removeTree(c.root, c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    // rfind with position 0 tests only that the message starts this way. The prefix holds the full
    // path asked for, even when an earlier component is the missing one, as with
    // `data/none/deeper`.
    EXPECT_EQ(st.error().message().rfind("stat " + c.path + ": ", 0), 0u) << st.error().message();
  }
  EXPECT_TRUE(f->exists(at("data/file")));
}

TEST_P(FileSystemContract, RemoveAllRefusesTheRootDirectory) {
  // All three spellings name the root directory, so the refusal must judge where the path leads
  // and not just compare it with "/". The "host" run passes them to the real file system, so keep
  // that refusal ahead of any deletion when changing removeAll.
  for (const std::string& p : {std::string("/"), std::string("//"), std::string("/tmp/..")}) {
    SCOPED_TRACE(p);
    auto st = f->removeAll(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), EINVAL);
  }
}

// The parameter doubles as the test name's suffix, so a new value may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Both, FileSystemContract, ::testing::Values("host", "memory"),
                         [](const auto& info) { return info.param; });

// What a removal of `tree` (with `tree/mnt` another file system holding `keep`) did, run on `f`.
std::string removeAcrossAMount(FileSystem& f, const std::string& root, bool confined) {
  // The outcome is returned as text instead of being asserted here, because the host variant runs
  // in a child process and the parent compares the report. `confined` selects removeTree over
  // removeAll.
  const std::string tree = root + "/tree";
  auto st = confined ? f.removeTree(root, tree) : f.removeAll(tree);
  std::string out = st ? "removed" : st.error().message() + " (" + std::to_string(st.error().code()) + ")";
  for (const char* p : {"tree/mnt/keep", "tree/mnt", "tree/a"}) {
    out += std::string("\n") + p + (f.lstat(root + "/" + p) ? " stays" : " gone");
  }
  return out;
}

// The call fails with EXDEV and names the mount point, not the tree it was given. The removal is
// partial: `tree/a`, which lies outside the mount, is gone all the same.
std::string expectedAcrossAMount(const std::string& root) {
  return "remove " + root + "/tree/mnt: a file system is mounted there (" + std::to_string(EXDEV) +
         ")\ntree/mnt/keep stays\ntree/mnt stays\ntree/a gone";
}

// A removal never descends into another mounted file system: a tmpfs (another device) or a bind mount of
// the same file system (only the mount tells it apart). The mounts live in a child's private namespace.
TEST(RemovalAcrossMountsTest, HostStopsAtEveryMountPoint) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string root = tmp.path + "/root";
  // Kept beside `root` in the same temporary directory, so the bind mount shows the same device
  // number as the tree around it and comparing devices cannot reveal it.
  const std::string elsewhere = tmp.path + "/elsewhere";
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> mount;
  };
  const std::vector<Case> cases = {
      {"tmpfs",
       [](const std::string& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0; }},
      {"bind mount of the same file system",
       [&](const std::string& at) {
         return ::mount(elsewhere.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
       }},
  };
  for (bool confined : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (confined ? ", removeTree" : ", removeAll"));
      HostFileSystem h;
      ASSERT_TRUE(h.mkdirAll(root + "/tree/a", 0755));
      ASSERT_TRUE(h.writeFile(root + "/tree/a/f", "x", 0644));
      ASSERT_TRUE(h.mkdirAll(root + "/tree/mnt", 0755));
      ASSERT_TRUE(h.mkdirAll(elsewhere, 0755));
      // The mount must happen inside the child, and `keep` is written after it so that the file
      // lands on the mounted file system and not in the directory underneath.
      std::string report = testtools::runSandboxed({}, [&] {
        if (!c.mount(root + "/tree/mnt"))
          return std::string("SANDBOX FAILED: mount: ") + std::strerror(errno);
        if (!h.writeFile(root + "/tree/mnt/keep", "kept", 0644)) return std::string("SANDBOX FAILED: write");
        return removeAcrossAMount(h, root, confined);
      });
      EXPECT_EQ(report, expectedAcrossAMount(root));
      // The child's mounts are not visible here, so this removal meets no mount point and clears
      // the tree for the next case. `elsewhere` needs its own removal because the bind mount case
      // wrote `keep` into it.
      ASSERT_TRUE(h.removeAll(root));
      ASSERT_TRUE(h.removeAll(elsewhere));
    }
  }
}

TEST(RemovalAcrossMountsTest, MemoryStopsAtAMountPoint) {
  for (bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "removeTree" : "removeAll");
    MemoryFileSystem m;
    ASSERT_TRUE(m.mkdirAll("/root/tree/a", 0755));
    ASSERT_TRUE(m.writeFile("/root/tree/a/f", "x", 0644));
    ASSERT_TRUE(m.mkdirAll("/root/tree/mnt", 0755));
    // Marks the directory as a mount point before `keep` is written, in the same order as on the
    // host. Both implementations must then produce the same report, error code included.
    m.mountAt("/root/tree/mnt");
    ASSERT_TRUE(m.writeFile("/root/tree/mnt/keep", "kept", 0644));
    EXPECT_EQ(removeAcrossAMount(m, "/root", confined), expectedAcrossAMount("/root"));
  }
}

// A write that fails half-way (here the file-size limit stops it) leaves the old content whole and
// no temporary file behind. Runs in a child so the limit stays there.
TEST_P(FileSystemContract, CopyTakesAFileNeverALink) {
  ASSERT_TRUE(f->writeFile(at("a"), "content", 0640));
  // The copy takes its mode from the argument: the source has 0640 and the result must have 0600.
  ASSERT_TRUE(f->copyFile(at("a"), at("b"), 0600));
  EXPECT_EQ(*f->readFile(at("b")), "content");
  EXPECT_EQ(f->lstat(at("b"))->mode, 0600u);
  ASSERT_TRUE(f->symlink(at("a"), at("link")));
  // The link is refused although its target is a readable file, and the failed copy must not leave
  // anything at `c`.
  EXPECT_FALSE(f->copyFile(at("link"), at("c"), 0600));
  EXPECT_FALSE(f->exists(at("c")));
  EXPECT_FALSE(f->copyFile(at("missing"), at("c"), 0600));
}

// An image archive of gigabytes is copied a chunk at a time and its holes stay holes: 64 MiB of hole around
// a little data takes no more than the data's own blocks, and every byte arrives.
TEST(HostFileSystemTest, CopyKeepsHolesAndEveryByte) {
  TempDir tmp;
  HostFileSystem host;
  const std::string from = tmp.path + "/sparse", to = tmp.path + "/copy";
  // 32 MiB. Data sits at offset 0 and at 32 MiB, and the file ends at 64 MiB plus 3 bytes.
  constexpr off_t kHole = 32 << 20;
  int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "middle", 6, kHole), 6);
  ASSERT_EQ(::ftruncate(fd, 2 * kHole + 3), 0);  // ends in a hole, at a length no chunk divides
  ::close(fd);
  ASSERT_TRUE(host.copyFile(from, to, 0644));
  auto a = host.readFile(from), b = host.readFile(to);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->size(), a->size());
  // Compared as a boolean so that a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(*a == *b);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. A copy with its holes filled would take about 64 MiB, so
  // the 4 MiB bound tells the two apart and still leaves room for the file system's own block
  // size.
  EXPECT_LT(st.st_blocks * 512, 4 << 20) << "holes written out as zeros";
}

TEST(HostFileSystemTest, FailedWriteLeavesTheOldContent) {
  TempDir tmp;
  const std::string target = tmp.path + "/registries.yaml";
  ASSERT_TRUE(HostFileSystem().writeFile(target, "old content\n", 0600));
  std::string report = testtools::runSandboxed({}, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit allows 4096 of the 10000 bytes. SIGXFSZ is ignored first because its default
    // action would kill the child, whereas now the write returns an error that can be reported.
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = HostFileSystem().writeFile(target, std::string(10000, 'n'), 0600);
    return st ? std::string("written") : st.error().message();
  });
  EXPECT_EQ(report, "write " + target + ": file too large");
  EXPECT_EQ(*HostFileSystem().readFile(target), "old content\n");
  auto entries = HostFileSystem().readDir(tmp.path);
  ASSERT_TRUE(entries);
  // The target is the only entry, so the partly written data was cleaned up.
  EXPECT_EQ(entries->size(), 1u);
}

// Replacing an executable while it runs (K3s being reinstalled under itself) works: the running
// process keeps the old file, the path gets the new one.
TEST(HostFileSystemTest, RunningExecutableIsReplaced) {
  TempDir tmp;
  const std::string exe = tmp.path + "/k3s";
  auto sleepBin = HostFileSystem().readFile("/bin/sleep");
  ASSERT_TRUE(sleepBin);
  ASSERT_TRUE(HostFileSystem().writeFile(exe, *sleepBin, 0755));
  pid_t pid = 0;
  const char* argv[] = {exe.c_str(), "30", nullptr};
  // The copied program sleeps for 30 seconds so that it is still running during the write. Linux
  // refuses to open a running executable for writing (ETXTBSY), so the new content must go to a
  // new file that then takes over the name.
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto st = HostFileSystem().writeFile(exe, "#!/bin/sh\nexit 0\n", 0755);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failed write does not leave it
  // running.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*HostFileSystem().readFile(exe), "#!/bin/sh\nexit 0\n");
}

}  // namespace
}  // namespace sw
