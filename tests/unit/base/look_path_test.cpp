// Looking programs up on PATH as root: never in the working directory, whatever PATH says or lacks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "base/command.h"
#include "base/filesystem.h"

namespace sw {
namespace {

// Sets PATH (or unsets it for nullopt) and the working directory for one test, and restores both.
class PathAndCwd {
 public:
  PathAndCwd(const std::optional<std::string>& path, const std::string& cwd) {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) oldCwd_ = buf;
    if (path) {
      ::setenv("PATH", path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(cwd.c_str()), 0);
  }
  ~PathAndCwd() {
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
  }

 private:
  std::optional<std::string> oldPath_;
  std::string oldCwd_;
};

TEST(LookPath, NeverResolvesIntoTheWorkingDirectory) {
  // A planted program in the working directory and in a relative directory below it.
  std::string dir = ::testing::TempDir() + "/look_path";
  HostFileSystem h;
  ASSERT_TRUE(h.removeAll(dir));
  ASSERT_TRUE(h.mkdirAll(dir + "/bin", 0755));
  ASSERT_TRUE(h.mkdirAll(dir + "/abs", 0755));
  for (const char* p : {"/planted-xyz", "/bin/planted-xyz", "/abs/planted-xyz"}) {
    ASSERT_TRUE(h.writeFile(dir + p, "#!/bin/sh\necho planted\n", 0755));
  }
  struct Case {
    std::optional<std::string> path;
    const char* name;
    std::string want;
  } cases[] = {
      {std::nullopt, "planted-xyz", ""},
      {"", "planted-xyz", ""},
      {":/usr/bin", "planted-xyz", ""},
      {"/usr/bin::/bin", "planted-xyz", ""},
      {"/usr/bin:", "planted-xyz", ""},
      {".:bin:./bin", "planted-xyz", ""},
      {"bin:" + dir + "/abs", "planted-xyz", dir + "/abs/planted-xyz"},
  };
  for (auto& c : cases) {
    PathAndCwd env(c.path, dir);
    EXPECT_EQ(lookPath(c.name), c.want) << (c.path ? "PATH=" + *c.path : "PATH unset");
  }
  // Unset or empty: the fixed system path still finds the system's programs.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    PathAndCwd env(path, dir);
    std::string sh = lookPath("sh");
    EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
  }

  // Running by name goes through the same lookup: with PATH unset the planted program does not run.
  {
    PathAndCwd env(std::nullopt, dir);
    CommandOutput r = runner().run(Command{"planted-xyz"});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status.error().message(), "exec: \"planted-xyz\": executable file not found in $PATH");
  }
  ASSERT_TRUE(h.removeAll(dir));
}

}  // namespace
}  // namespace sw
