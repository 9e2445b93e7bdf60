// Removing the Sensor's host-path volumes: only plain paths under the data root go, and every refusal is
// reported and counted.
#include "kube/host_path_volumes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/filesystem.h"
#include "base/log.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

std::string removeLogged(const HostPathMap& volumes, std::vector<Error>& errors) {
  log::Level previous = log::level();
  log::setLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  errors = RemoveHostPathVolumes("sablewire-sensor", "/data", volumes);
  std::string err = ::testing::internal::GetCapturedStderr();
  log::setLevel(previous);
  return err;
}

TEST(RemoveHostPathVolumesTest, RemovesOnlyPlainPathsBelowTheRootAndCountsEveryRefusal) {
  MemoryFileSystem mem;
  ScopedFs scoped(&mem);
  ASSERT_TRUE(mem.mkdirAll("/data/sensor/pcap/2024", 0755));
  ASSERT_TRUE(mem.writeFile("/data/sensor/pcap/2024/a.pcap", "x", 0644));
  ASSERT_TRUE(mem.mkdirAll("/data/sensor/logs/mnt", 0755));
  mem.mountAt("/data/sensor/logs/mnt");
  ASSERT_TRUE(mem.writeFile("/data/sensor/logs/mnt/disk-file", "kept", 0644));
  ASSERT_TRUE(mem.mkdirAll("/etc", 0755));
  ASSERT_TRUE(mem.writeFile("/etc/victim", "keep", 0644));
  ASSERT_TRUE(mem.writeFile("/etc/victim2", "keep", 0644));
  ASSERT_TRUE(mem.symlink("/etc", "/data/link"));
  ASSERT_TRUE(mem.mkdirAll("/database", 0755));

  const HostPathMap volumes = {
      {"/data/sensor/pcap", "pcap"}, {"/data/sensor/pcap/2024", "year"},
      {"/data/../etc/victim", "up"}, {"/data/link/victim2", "through"},
      {"/database", "db"},           {"/data/gone", "gone"},
      {"/data/sensor/logs", "logs"},
  };
  std::vector<Error> errors;
  std::string log = removeLogged(volumes, errors);

  const std::string prefix = "failed to delete hostpathvolume sablewire-sensor/";
  const std::vector<std::string> refusals = {
      prefix +
          "up at path /data/../etc/victim: remove /data/../etc/victim: a path with an empty, \".\" or "
          "\"..\" part or a trailing \"/\" is not removed",
      prefix +
          "through at path /data/link/victim2: remove /data/link/victim2: /data/link is a symbolic link, "
          "not followed",
      prefix + "logs at path /data/sensor/logs: remove /data/sensor/logs/mnt: a file system is mounted there",
      prefix + "db at path /database: remove /database: not below /data",
  };
  std::vector<std::string> got;
  for (const auto& e : errors) got.push_back(e.message());
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = refusals;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& r : refusals)
    EXPECT_NE(log.find("WARN  " + r + "\n"), std::string::npos) << r << "\n" << log;

  EXPECT_NE(log.find("DEBUG removed hostpathvolume sablewire-sensor/pcap at path /data/sensor/pcap\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("DEBUG removed hostpathvolume sablewire-sensor/year at path /data/sensor/pcap/2024\n"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("/data/sensor/pcap/2024\n"), log.find("/data/sensor/pcap\n")) << "nested paths go first";
  EXPECT_NE(log.find("DEBUG failed to stat hostpathvolume sablewire-sensor/gone at path /data/gone: stat "
                     "/data/gone: no such file or directory\n"),
            std::string::npos)
      << log;
  // "removed" is said only of what was removed.
  for (const char* name : {"gone", "up", "through", "db", "logs"}) {
    EXPECT_EQ(log.find(std::string("removed hostpathvolume sablewire-sensor/") + name + " "),
              std::string::npos)
        << name << "\n"
        << log;
  }
  EXPECT_FALSE(mem.exists("/data/sensor/pcap"));
  EXPECT_EQ(*mem.readFile("/etc/victim"), "keep");
  EXPECT_EQ(*mem.readFile("/etc/victim2"), "keep");
  EXPECT_EQ(*mem.readFile("/data/sensor/logs/mnt/disk-file"), "kept");
  EXPECT_TRUE(mem.exists("/database"));
}

TEST(RemoveHostPathVolumesTest, NothingToDo) {
  MemoryFileSystem mem;
  ScopedFs scoped(&mem);
  std::vector<Error> errors;
  std::string log = removeLogged({}, errors);
  EXPECT_TRUE(errors.empty());
  log = removeLogged({{"/data/never", "v"}}, errors);
  EXPECT_TRUE(errors.empty()) << "no /data at all is nothing to remove";
  EXPECT_NE(log.find("DEBUG failed to stat hostpathvolume sablewire-sensor/v at path /data/never: "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace sw
