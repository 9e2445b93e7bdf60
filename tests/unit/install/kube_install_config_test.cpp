/*
 * Checks how createSymlink puts a link to an image archive in place, working on real files in a
 * temporary directory because links act on the host. The fixture creates the source archive but
 * leaves the link's parent directory missing; each test then prepares what stands at the link
 * path, makes the call, and inspects the result with lstat and readlink instead of following the
 * link. The last test covers absolutePath, which cleans paths and resolves them against the
 * working directory.
 */
#include "install/kube_install_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::TempDir;

// Gives an empty string when the path is not a link or cannot be read. readlink adds no
// terminating zero, so the string is built from the returned length.
std::string readLink(const std::string& p) {
  char buf[4096] = {};
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

bool isLink(const std::string& p) {
  // lstat looks at the entry itself; stat would follow the link and report its target, and this
  // would then be false for a good link.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void touch(const std::string& p, const std::string& content = "data") { std::ofstream(p) << content; }

// `images` and `link` are only path strings at first. Nothing under agent exists until a test or
// createSymlink makes it.
class CreateSymlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    source = tmp.path + "/opt/images.tar.zst";
    images = tmp.path + "/agent/images";
    link = images + "/images.tar.zst";
    ASSERT_EQ(::mkdir((tmp.path + "/opt").c_str(), 0755), 0);
    touch(source, "archive");
  }
  TempDir tmp;
  KubeInstallConfig cfg;
  std::string source, images, link;
};

// Runs the same call over five starting states. The agent directory is removed before each case,
// so a link left by the previous one cannot influence the next.
TEST_F(CreateSymlinkTest, ReplacesWhateverIsAtTheLink) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"nothing there, parents missing", [](const std::string&) {}},
      {"regular file", [](const std::string& l) { touch(l); }},
      {"directory tree",
       [](const std::string& l) {
         ASSERT_EQ(::mkdir(l.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((l + "/sub").c_str(), 0755), 0);
         touch(l + "/sub/f");
       }},
      {"link to an existing file",
       [this](const std::string& l) {
         touch(tmp.path + "/other");
         ASSERT_EQ(::symlink((tmp.path + "/other").c_str(), l.c_str()), 0);
       }},
      {"link to an existing directory",
       [this](const std::string& l) {
         ASSERT_EQ(::mkdir((tmp.path + "/keepdir").c_str(), 0755), 0);
         touch(tmp.path + "/keepdir/kept");
         ASSERT_EQ(::symlink((tmp.path + "/keepdir").c_str(), l.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)HostFileSystem().removeAll(tmp.path + "/agent");
    // The first case skips the directory creation as well, so createSymlink has to make both agent
    // and agent/images itself.
    if (std::string(c.name) != "nothing there, parents missing") {
      ASSERT_TRUE(HostFileSystem().mkdirAll(images, 0755));
      c.prepare(link);
    }
    ::testing::internal::CaptureStderr();
    auto st = cfg.createSymlink(source, link);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(readLink(link), source);
    EXPECT_NE(err.find("created symlink " + source + " -> " + link), std::string::npos) << err;
  }
  // Replacing a link to a directory removes the link, never the directory it pointed to.
  EXPECT_TRUE(HostFileSystem().exists(tmp.path + "/keepdir/kept"));
  EXPECT_EQ(HostFileSystem().stat(images)->mode, 0755u);
}

// The second call meets the link left by the first, replaces it and leaves no temporary or backup
// entry beside it.
TEST_F(CreateSymlinkTest, TwiceInARowLeavesOneLink) {
  ASSERT_TRUE(cfg.createSymlink(source, link));
  ASSERT_TRUE(cfg.createSymlink(source, link));
  EXPECT_EQ(readLink(link), source);
  auto entries = HostFileSystem().readDir(images);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "images.tar.zst");
}

// A link whose target is gone is not replaced. Creating a link over an existing name fails, so the
// call returns an error without a cause and the old link stays as it was.
TEST_F(CreateSymlinkTest, DanglingLinkIsNotSeenAndBlocksTheNewLink) {
  ASSERT_TRUE(HostFileSystem().mkdirAll(images, 0755));
  ASSERT_EQ(::symlink((tmp.path + "/gone").c_str(), link.c_str()), 0);
  auto st = cfg.createSymlink(source, link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create symlink " + source + " -> " + link);
  EXPECT_EQ(st.error().cause(), nullptr);
  EXPECT_EQ(readLink(link), tmp.path + "/gone");
}

// The parent directory is made before the source is checked, so it remains after the failure. The
// source check in turn comes before the link path is cleared, which is why an old file there
// survives.
TEST_F(CreateSymlinkTest, MissingSourceLeavesOnlyTheParentDirectory) {
  const std::string missing = tmp.path + "/opt/none.tar.zst";
  auto st = cfg.createSymlink(missing, link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "source file " + missing + " not found: stat " + missing + ": no such file or directory");
  EXPECT_TRUE(st.error().isNotFound());
  EXPECT_TRUE(HostFileSystem().stat(images)->isDir);
  EXPECT_FALSE(isLink(link));

  // An existing entry at the link path is kept when the source is missing.
  touch(link, "old");
  ASSERT_FALSE(cfg.createSymlink(missing, link));
  EXPECT_EQ(*HostFileSystem().readFile(link), "old");
}

// The relative link path is taken from opt: "../agent/images/./images.tar.zst" becomes
// agent/images/images.tar.zst under the temporary directory. The stored target must be absolute,
// since a relative one would be resolved from the link's own directory.
TEST_F(CreateSymlinkTest, RelativePathsAreMadeAbsolute) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((tmp.path + "/opt").c_str()), 0);
  auto st = cfg.createSymlink("images.tar.zst", "../agent/images/./images.tar.zst");
  // The working directory belongs to the whole process, so it is restored before the result is
  // asserted; a failure then cannot leave later tests in the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readLink(link), source);
}

TEST_F(CreateSymlinkTest, UncreatableParentDirectory) {
  // A regular file now stands where a directory is needed, so creating the parent fails, and the
  // error names that path and not the link.
  touch(tmp.path + "/agent");
  auto st = cfg.createSymlink(source, link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create dir: mkdir " + tmp.path + "/agent: not a directory");
}

// Repeated slashes, ".." and a trailing slash are removed, a relative path is joined to the
// working directory, and an empty path yields the working directory itself.
TEST(AbsolutePathTest, CleansAndJoins) {
  EXPECT_EQ(*absolutePath("/a//b/../c/"), "/a/c");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*absolutePath("x/y"), std::string(cwd) + "/x/y");
  EXPECT_EQ(*absolutePath(""), cwd);
}

}  // namespace
}  // namespace sw
