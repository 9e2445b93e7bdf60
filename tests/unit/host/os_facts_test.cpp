/*
 * Checks how the OS id and version, a host's unique ID and its release channel are read from
 * files. A table case describes a small host as paths and contents; populate writes it into a
 * MemoryFileSystem, and ScopedFs makes that the one the tested code reads. The other two lookups
 * build on OS detection: getUUID passes a detection error on, while GetReleaseChannel logs it and
 * falls back to "release". The ini parser behind os-release is also tested by itself.
 */
#include "host/os_facts.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "host/ini_file.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

// A host made of the given files; entries listed in `unreadable` exist but cannot be read.
struct Host {
  std::map<std::string, std::string> files;
  std::vector<std::string> unreadable;
};

// The ASSERT macros need a function that returns void. A failure ends populate but not the calling
// test, which then runs on a partly built host.
void populate(MemoryFileSystem& m, const Host& h) {
  for (const auto& [path, data] : h.files) {
    ASSERT_TRUE(m.mkdirAll(dirName(path), 0755));
    ASSERT_TRUE(m.writeFile(path, data, 0644));
  }
  for (const auto& p : h.unreadable) {
    ASSERT_TRUE(m.mkdirAll(dirName(p), 0755));
    ASSERT_TRUE(m.writeFile(p, "x", 0600));
    // The file is created as well as denied, because a missing file and an unreadable one lead to
    // different results: "no such file or directory" against "permission denied" for os-release.
    m.denyRead(p);
  }
}

TEST(DetectOSTest, Hosts) {
  // With the appliance marker present, its trimmed content is the version and the id is fixed,
  // whatever os-release says. An unreadable marker is passed over, but an unreadable os-release is
  // an error. An empty Red Hat release file is enough to turn "centos" into "rhel". A null error
  // marks a case that must succeed.
  struct Case {
    const char* name;
    Host host;
    const char* id;
    const char* version;
    const char* error;  // whole text, when detection fails
  } cases[] = {
      {"appliance without os-release",
       {{{kApplianceMarkerPath, "release-2023\n   "}}},
       "dorvan",
       "release-2023",
       nullptr},
      {"appliance marker wins over os-release",
       {{{kApplianceMarkerPath, "  dev\n"}, {kOSReleasePath, "ID=debian\nVERSION_ID=12\n"}}},
       "dorvan",
       "dev",
       nullptr},
      {"unreadable marker is ignored",
       {{{kOSReleasePath, "ID=debian\nVERSION_ID=\"12\"\n"}}, {kApplianceMarkerPath}},
       "debian",
       "12",
       nullptr},
      {"quotes removed, rhel override keeps VERSION_ID",
       {{{kOSReleasePath, "NAME=\"CentOS Linux\"\nID=\"centos\"\nVERSION_ID=\"7\"\n"},
         {kRedHatReleasePath, ""}}},
       "rhel",
       "7",
       nullptr},
      {"single quotes, comments and blank lines",
       {{{kOSReleasePath, "# comment\n\n; other comment\n  ID = 'ubuntu'  \nVERSION_ID='22.04'\r\n"}}},
       "ubuntu",
       "22.04",
       nullptr},
      {"no VERSION_ID (rolling distribution)",
       {{{kOSReleasePath, "ID=arch\nBUILD_ID=rolling\n"}}},
       nullptr,
       nullptr,
       "unable to determine ID and VERSION_ID from \"/etc/os-release\""},
      {"empty ID",
       {{{kOSReleasePath, "ID=\"\"\nVERSION_ID=1\n"}}},
       nullptr,
       nullptr,
       "unable to determine ID and VERSION_ID from \"/etc/os-release\""},
      {"nothing to go by",
       {},
       nullptr,
       nullptr,
       "unsupported distro: stat /etc/os-release: no such file or directory"},
      {"unreadable os-release",
       {{}, {kOSReleasePath}},
       nullptr,
       nullptr,
       "could not read \"/etc/os-release\": open /etc/os-release: permission denied"},
      {"line without '='",
       {{{kOSReleasePath, "ID=debian\ngarbage\nVERSION_ID=12\n"}}},
       nullptr,
       nullptr,
       "unable to parse \"/etc/os-release\": line 2: key-value delimiter not found: garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem m;
    populate(m, c.host);
    ScopedFs scoped(&m);
    auto os = DetectOS();
    if (c.error != nullptr) {
      ASSERT_FALSE(os);
      EXPECT_EQ(os.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(os) << os.error().message();
    EXPECT_EQ(os->id, c.id);
    EXPECT_EQ(os->version, c.version);
  }
}

TEST(DetectOSTest, ErrorCausesStayReachable) {
  MemoryFileSystem m;
  ScopedFs scoped(&m);
  auto missing = DetectOS();
  ASSERT_FALSE(missing);
  // The message is wrapped as "unsupported distro", yet callers must still be able to recognise
  // the not-found error beneath it.
  EXPECT_TRUE(missing.error().isNotFound());

  ASSERT_TRUE(m.mkdirAll("/etc", 0755));
  ASSERT_TRUE(m.writeFile(kOSReleasePath, "ID=x\n", 0644));
  auto incomplete = DetectOS();
  ASSERT_FALSE(incomplete);
  // The file was read and parsed but has no VERSION_ID, so there is no lower error to report as a
  // cause.
  EXPECT_EQ(incomplete.error().cause(), nullptr);
}

TEST(IniTest, ParsesAndRejects) {
  // The leading bytes are a UTF-8 byte order mark, which must not end up in the first key. The
  // first '=' splits the line, so KEY=a=b gives "a=b". One matching outer pair of quotes is
  // removed, mixed quotes stay, and spaces inside the quotes survive the trimming around them.
  auto ok = parseIni("\xEF\xBB\xBFKEY=a=b\nEMPTY=\nQ=\"x\"y\"\nMIXED=\"z'\nKEY2 = \" spaced \"\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("KEY"), "a=b");
  EXPECT_EQ(ok->at("EMPTY"), "");
  EXPECT_EQ(ok->at("Q"), "x\"y");
  EXPECT_EQ(ok->at("MIXED"), "\"z'");
  EXPECT_EQ(ok->at("KEY2"), " spaced ");
  EXPECT_EQ(parseIni("=v\n").error().message(), "line 1: empty key name");
  EXPECT_EQ(parseIni("A=1\n[section]\n").error().message(), "line 2: unexpected section header: [section]");
}

// The detected OS decides which single file is read. On an appliance the machine ID is ignored
// when the uid file exists ("nope" is not returned) and is no fallback when it is missing.
TEST(GetUUIDTest, ReadsOneFileByOS) {
  struct Case {
    const char* name;
    Host host;
    const char* want;
    const char* error;
  } cases[] = {
      {"appliance uid",
       {{{kApplianceMarkerPath, "main"}, {kApplianceUIDPath, "  a1b2c3\n"}, {kMachineIDPath, "nope"}}},
       "a1b2c3",
       nullptr},
      {"machine id",
       {{{kOSReleasePath, "ID=debian\nVERSION_ID=12\n"}, {kMachineIDPath, "0123abcd\n"}}},
       "0123abcd",
       nullptr},
      {"no fallback from the appliance file",
       {{{kApplianceMarkerPath, "main"}, {kMachineIDPath, "0123abcd\n"}}},
       nullptr,
       "open /var/oskava/config/system/uid: no such file or directory"},
      {"detection error passed through",
       {},
       nullptr,
       "unsupported distro: stat /etc/os-release: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem m;
    populate(m, c.host);
    ScopedFs scoped(&m);
    auto id = getUUID();
    if (c.error != nullptr) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    } else {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(ReleaseChannelTest, ApplianceBranchElseRelease) {
  struct Case {
    const char* name;
    Host host;
    const char* want;
    // Whether the detection failure must appear on stderr.
    bool warns;
  } cases[] = {
      {"appliance branch, trimmed", {{{kApplianceMarkerPath, "testing\n  \t"}}}, "testing", false},
      {"ordinary host", {{{kOSReleasePath, "ID=debian\nVERSION_ID=12\n"}}}, "release", false},
      {"detection fails", {}, "release", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem m;
    populate(m, c.host);
    ScopedFs scoped(&m);
    ::testing::internal::CaptureStderr();
    std::string channel = GetReleaseChannel();
    // Capture ends before the expectations, so that their own messages reach the test output.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(channel, c.want);
    // Comparing with warns checks both directions: the warning must be absent where detection
    // succeeds.
    EXPECT_EQ(err.find("could not detect os: unsupported distro: stat /etc/os-release") != std::string::npos,
              c.warns)
        << err;
  }
}

}  // namespace
}  // namespace sw
