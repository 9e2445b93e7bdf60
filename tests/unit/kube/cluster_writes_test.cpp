// Pure rules of the cluster writes: literals, log splitting, server error texts, timestamps, host paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "kube/api_error.h"
#include "kube/host_path_volumes.h"
#include "kube/literals.h"
#include "kube/pod_logs.h"
#include "kube/resource_ops.h"

namespace sw {
namespace {

// Splitting at the first equals sign turns a=b=c into key a with value b=c, and keeps the padding
// and line breaks of a certificate. A literal without any sign becomes a key with an empty value,
// just like empty=.
TEST(Literals, TheFirstEqualsSignSplitsAndLaterKeysWin) {
  auto m = parseLiterals(
      {"a=b=c", "ca-bundle.crt=-----BEGIN-----\nQUJD==\n-----END-----\n", "bare", "x=1", "x=2", "empty="});
  std::map<std::string, std::string> expected = {
      {"a", "b=c"},
      {"ca-bundle.crt", "-----BEGIN-----\nQUJD==\n-----END-----\n"},
      {"bare", ""},
      {"x", "2"},
      {"empty", ""}};
  EXPECT_EQ(m, expected);
}

// Splitting loses nothing: a final newline yields a last empty line, and empty text yields one
// empty line, not none. A carriage return stays in its line, so a\r\nb splits into a\r and b.
TEST(PodLogLines, JoiningTheLinesGivesTheLogBack) {
  for (std::string text : {"", "one", "one\n", "one\ntwo", "\n\n", "a\r\nb"}) {
    auto lines = splitLines(text);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(splitLines(""), std::vector<std::string>{""});
  EXPECT_EQ(splitLines("a\n"), (std::vector<std::string>{"a", ""}));
}

// The status alone does not settle the code: both 409 answers differ only by reason, giving EEXIST
// for AlreadyExists and EBUSY for Conflict. A body that is no Status object falls back to a text
// chosen by the HTTP status.
TEST(APIErrors, TheServersMessageAndReasonCarryThrough) {
  struct Case {
    long status;
    std::string body;
    std::string message;
    int code;
  } cases[] = {
      {404,
       R"({"kind":"Status","status":"Failure","message":"pods \"x\" not found","reason":"NotFound","code":404})",
       "pods \"x\" not found", ENOENT},
      {409,
       R"({"kind":"Status","message":"namespaces \"a\" already exists","reason":"AlreadyExists","code":409})",
       "namespaces \"a\" already exists", EEXIST},
      {409, R"({"kind":"Status","message":"the object has been modified","reason":"Conflict","code":409})",
       "the object has been modified", EBUSY},
      {403, R"({"kind":"Status","message":"forbidden here","reason":"Forbidden","code":403})",
       "forbidden here", EACCES},
      {404, "404 page not found", "the server could not find the requested resource", ENOENT},
      {502, "bad gateway",
       "an error on the server (\"bad gateway\") has prevented the request from succeeding", 0},
  };
  for (const auto& c : cases) {
    Error e = apiError(HttpResponse{c.status, c.body, "application/json"});
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), c.code) << c.message;
  }
  EXPECT_TRUE(apiError({404, "", ""}).isNotFound());
  // Reuses the AlreadyExists body by its index, so that row has to stay second in the table.
  EXPECT_TRUE(isAlreadyExists(apiError({409, cases[1].body, ""})));
}

TEST(RestartStamp, RFC3339InTheLocalZoneWithZForUTC) {
  const char* oldTZ = std::getenv("TZ");
  // Copied before the loop because setenv may invalidate the pointer getenv returned. Afterwards
  // oldTZ is only compared with null, to tell an unset TZ from an empty one.
  std::string saved = oldTZ != nullptr ? oldTZ : "";
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC", "Z"}, {"Asia/Kolkata", "+05:30"}, {"America/St_Johns", ":30"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::string stamp = rfc3339Now();
    // St. John's switches between -03:30 and -02:30, so its suffix holds only the stable :30 and
    // the sign and hour add 3. That makes 19 + 3 + 3 = 25 characters, the same as for +05:30,
    // while UTC gives 20.
    EXPECT_EQ(stamp.size(), std::string("2024-01-02T03:04:05").size() + std::string(c.suffix).size() +
                                (c.suffix[0] == ':' ? 3 : 0))
        << stamp;
    EXPECT_EQ(stamp.substr(stamp.size() - std::strlen(c.suffix)), c.suffix) << stamp;
    EXPECT_EQ(stamp[10], 'T');
  }
  if (oldTZ != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(HostPathVolumes, LongestPathsGoFirst) {
  HostPathMap m = {{"/data", "root"}, {"/data/a", "a"}, {"/data/a/b", "ab"}, {"/data/zz", "z"}};
  // A nested path is longer than its parent, so ordering by length is enough to put children
  // first. /data/zz precedes /data/a merely because it has one character more.
  EXPECT_EQ(hostPathRemovalOrder(m), (std::vector<std::string>{"/data/a/b", "/data/zz", "/data/a", "/data"}));
  EXPECT_TRUE(hostPathRemovalOrder({}).empty());
}

// A file the kernel refuses to unlink, even for root, while it carries the immutable flag.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::string& path) : path_(path) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the flag forbids changes.
    std::ofstream(path) << "pinned";
    ok_ = setFlag(true);
  }
  // Clears the flag even when a failed ASSERT leaves the test early; otherwise the file could not
  // be deleted later.
  ~ImmutableFile() { release(); }
  bool ok() const { return ok_; }
  // Can be called repeatedly: ok_ is true only while the flag is set by this object, so the
  // destructor does nothing after an explicit release.
  void release() {
    if (ok_) setFlag(false);
    ok_ = false;
  }

 private:
  bool setFlag(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first because the set call replaces the whole set; only the
    // immutable bit may change.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::string path_;
  bool ok_ = false;
};

TEST(HostPathVolumes, EveryPathIsTriedAndRemovalFailuresComeBackTogether) {
  namespace stdfs = std::filesystem;
  std::string base = ::testing::TempDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The process id keeps parallel runs apart, and the removal below clears leftovers from an
  // earlier process with the same id.
  base += "/hostpaths-" + std::to_string(::getpid());
  stdfs::remove_all(base);
  stdfs::create_directories(base + "/a/b/deep");
  std::ofstream(base + "/a/b/deep/file") << "x";
  std::ofstream(base + "/a/top") << "x";
  stdfs::create_directories(base + "/stuck");
  stdfs::create_directories(base + "/other");
  // The link points at a sentinel of the test's own, never at a host directory: a removal that followed
  // links would take the sentinel, and nothing else.
  stdfs::create_directories(base + "/sentinel");
  std::ofstream(base + "/sentinel/file") << "kept";
  stdfs::create_symlink(base + "/sentinel", base + "/other/link-to-sentinel");
  ImmutableFile pinned(base + "/stuck/pinned");
  ASSERT_TRUE(pinned.ok()) << "cannot set the immutable flag under " << base
                           << ": this test needs root and a file system with inode flags (ext4, xfs)";

  // One entry per outcome: va and vb are nested and removable, vs holds the pinned file, vm does
  // not exist, and vo contains only a symlink.
  HostPathMap m = {{base + "/a", "va"},
                   {base + "/a/b", "vb"},
                   {base + "/stuck", "vs"},
                   {base + "/missing", "vm"},
                   {base + "/other", "vo"}};
  log::Level old = log::level();
  // The missing path is reported at debug level only, so the level is raised for the call. It is
  // restored before the first assertion, which could otherwise return with it still changed.
  log::setLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  std::vector<Error> errors = RemoveHostPathVolumes("sablewire-sensor", base, m);
  std::string logs = ::testing::internal::GetCapturedStderr();
  log::setLevel(old);

  // Only the stuck directory counts as an error; the missing one is just logged, and the failure
  // does not keep the other paths from being removed.
  ASSERT_EQ(errors.size(), 1u) << logs;
  EXPECT_EQ(errors[0].message(), "failed to delete hostpathvolume sablewire-sensor/vs at path " + base +
                                     "/stuck: unlinkat " + base + "/stuck/pinned: operation not permitted");
  EXPECT_NE(logs.find("WARN  " + errors[0].message()), std::string::npos) << logs;
  EXPECT_FALSE(stdfs::exists(base + "/a"));
  EXPECT_FALSE(stdfs::exists(base + "/other"));
  EXPECT_TRUE(stdfs::exists(base + "/sentinel/file")) << "a link is removed, not followed";
  EXPECT_TRUE(stdfs::exists(base + "/stuck/pinned"));
  size_t nested = logs.find("removed hostpathvolume sablewire-sensor/vb at path " + base + "/a/b");
  // The newline pins the end of the path, so a longer path beginning with /a cannot match.
  size_t parent = logs.find("removed hostpathvolume sablewire-sensor/va at path " + base + "/a\n");
  ASSERT_NE(nested, std::string::npos) << logs;
  ASSERT_NE(parent, std::string::npos) << logs;
  EXPECT_LT(nested, parent) << "the nested directory goes first";
  EXPECT_NE(logs.find("DEBUG failed to stat hostpathvolume sablewire-sensor/vm at path " + base +
                      "/missing: stat " + base + "/missing: no such file or directory"),
            std::string::npos)
      << logs;
  // Has to come before remove_all, which would throw on the immutable file; the destructor would
  // run too late.
  pinned.release();
  stdfs::remove_all(base);
}

}  // namespace
}  // namespace sw
