#include "install/image_lists.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/image_ref.h"

namespace sw {
namespace {

// Restores the embedded Sensor list after a test that replaces it.
class SensorListGuard {
 public:
  ~SensorListGuard() { setSensorImageList(std::string(embedded::kSensorImageList)); }
};

bool sortedUnique(const std::vector<std::string>& v) {
  return std::adjacent_find(v.begin(), v.end(), [](const auto& a, const auto& b) { return a >= b; }) ==
         v.end();
}

TEST(ImageListsTest, ListsAreNormalisedAndComplete) {
  auto k3s = GetManifestImages("k3s");
  EXPECT_EQ(k3s, (std::vector<std::string>{
                     "docker.io/rancher/klipper-helm:v0.7.3-build20220613",
                     "docker.io/rancher/klipper-lb:v0.3.5",
                     "docker.io/rancher/local-path-provisioner:v0.0.23",
                     "docker.io/rancher/mirrored-coredns-coredns:1.9.4",
                     "docker.io/rancher/mirrored-library-busybox:1.34.1",
                     "docker.io/rancher/mirrored-library-traefik:2.9.4",
                     "docker.io/rancher/mirrored-metrics-server:v0.6.1",
                     "docker.io/rancher/mirrored-pause:3.6",
                 }));
  auto rke2 = GetManifestImages("rke2");
  EXPECT_EQ(rke2.size(), 15u);
  EXPECT_TRUE(sortedUnique(rke2));
  EXPECT_TRUE(std::binary_search(rke2.begin(), rke2.end(),
                                 "docker.io/rancher/hardened-calico:v3.24.5-build20221201"));
  EXPECT_TRUE(std::binary_search(rke2.begin(), rke2.end(), "docker.io/rancher/rke2-runtime:v1.23.16-rke2r1"));

  auto sensor = GetManifestImages("sablewire");
  ASSERT_EQ(sensor.size(), 39u);
  EXPECT_TRUE(sortedUnique(sensor));
  const std::string host = sensor.front().substr(0, sensor.front().find('/'));
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('@'), std::string::npos) << "registry placeholder left in the list";
  for (const auto& ref : sensor) {
    EXPECT_EQ(ref.rfind(host + "/sablewire/engineering/velmora/", 0), 0u) << ref;
  }
  EXPECT_TRUE(
      std::binary_search(sensor.begin(), sensor.end(),
                         host + "/sablewire/engineering/velmora/sablewire-docker-image-tcp-replay:mr-222"));

  for (const char* other : {"", "all", "K3S", "rke"}) {
    auto all = GetManifestImages(other);
    EXPECT_EQ(all.size(), 62u) << other;
    EXPECT_TRUE(sortedUnique(all)) << other;
  }
  // Every reference the tool may pull must parse.
  for (const auto& ref : GetManifestImages("all")) EXPECT_TRUE(ShortImageName(ref)) << ref;
}

TEST(ImageListsTest, EmbeddedTextsEndWithANewline) {
  for (std::string_view t : {embedded::kSensorImageList, embedded::kK3SImageList, embedded::kRKE2CNIImageList,
                             embedded::kRKE2CoreImageList}) {
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(t.find("\n\n"), std::string_view::npos);
  }
}

TEST(ImageListsTest, ReplacedSensorListIsSeenByLaterSelections) {
  SensorListGuard guard;
  setSensorImageList(sensorImageList() + "docker.io/rancher/mirrored-pause:3.6\nz.example/loaded:1\n\n");
  auto sensor = GetManifestImages("sablewire");
  EXPECT_EQ(sensor.size(), 41u);
  EXPECT_EQ(sensor.back(), "z.example/loaded:1");
  EXPECT_EQ(GetManifestImages("k3s").size(), 8u);
  auto all = GetManifestImages("everything");
  EXPECT_EQ(all.size(), 63u);  // the repeated pause image is kept once
}

TEST(ImageListsTest, ParseImageList) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"b", "", "a", "b", "", "a"}, {"a", "b"}},
      {{"a:2", "a:10", "A:1"}, {"A:1", "a:10", "a:2"}},  // byte order
  };
  for (const auto& c : cases) EXPECT_EQ(parseImageList(c.in), c.want);
}

TEST(ImageListsTest, StringSliceContainsStripsQuotes) {
  struct Case {
    std::vector<std::string> list;
    const char* text;
    bool want;
  } cases[] = {
      {{}, "x", false},
      {{}, "", false},
      {{"docker.io/a:1"}, "docker.io/a:1", true},
      {{"'docker.io/a:1'"}, "docker.io/a:1", true},
      {{"\"docker.io/a:1\""}, "docker.io/a:1", true},
      {{"'\"docker.io/a:1\"'"}, "docker.io/a:1", true},  // single quotes first, then double
      {{"\"'docker.io/a:1'\""}, "docker.io/a:1", false},
      {{"''''a''"}, "a", true},
      {{"sha256:abc", "docker.io/a:1 "}, "docker.io/a:1", false},
      {{"docker.io/a:1"}, "docker.io/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringSliceContains(c.list, c.text), c.want)
        << (c.list.empty() ? "<empty>" : c.list[0]) << " / " << c.text;
  }
}

}  // namespace
}  // namespace sw
