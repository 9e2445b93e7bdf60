// Files named from outside are read only when regular, and only up to a limit: a device or a FIFO given
// as the settings file once aborted the process (bad_alloc) or blocked it forever.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/filesystem.h"

namespace sw {
namespace {

TEST(ReadRegularFile, RefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
  std::string dir = ::testing::TempDir() + "/regular_file";
  HostFileSystem h;
  ASSERT_TRUE(h.removeAll(dir));
  ASSERT_TRUE(h.mkdirAll(dir, 0755));
  ASSERT_TRUE(h.writeFile(dir + "/small", "abc", 0644));
  ASSERT_TRUE(h.writeFile(dir + "/big", std::string(4097, 'x'), 0644));
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: opening it plainly would block

  struct Case {
    std::string path;
    std::string want;  // content, or the error text when it starts with "read " or "open "
  } cases[] = {
      {dir + "/small", "abc"},
      {dir + "/big", "read " + dir + "/big: larger than the limit of 4096 bytes"},
      {dir + "/fifo", "read " + dir + "/fifo: not a regular file"},
      {dir, "read " + dir + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {dir + "/none", "open " + dir + "/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = h.readRegularFile(c.path, 4096);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.path;
  }
  // A file that reports no size is still cut off at the limit while it is read.
  auto proc = h.readRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "read /proc/self/status: larger than the limit of 16 bytes");
  ASSERT_TRUE(h.removeAll(dir));
}

TEST(ReadRegularFile, InMemoryFileSystemAppliesTheSameRules) {
  MemoryFileSystem m;
  ASSERT_TRUE(m.mkdirAll("/etc/x", 0755));
  ASSERT_TRUE(m.writeFile("/etc/x/f", "12345", 0600));
  EXPECT_EQ(*m.readRegularFile("/etc/x/f", 5), "12345");
  EXPECT_EQ(m.readRegularFile("/etc/x/f", 4).error().message(),
            "read /etc/x/f: larger than the limit of 4 bytes");
  EXPECT_EQ(m.readRegularFile("/etc/x", 4).error().message(), "read /etc/x: not a regular file");
  EXPECT_TRUE(m.readRegularFile("/etc/x/none", 4).error().isNotFound());
}

}  // namespace
}  // namespace sw
