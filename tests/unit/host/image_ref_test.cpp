/*
 * Runs image references through ShortImageName and checks the short form or the exact error text
 * that comes back. Accepted inputs lose their registry host and leading path components, keep a
 * tag or digest, and gain "latest" when they carry neither. Error messages are compared whole, so
 * a change of wording shows up here. One input also goes to parseNormalizedReference, to look at
 * the parts before they are shortened.
 */
#include "host/image_ref.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(ShortImageNameTest, Normalises) {
  const std::string hex(64, 'a');
  const std::string hex2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string image;
    // A digest wins over a tag: "team/tool:1.0@sha256:..." comes back as "tool@sha256:...", with
    // 1.0 dropped.
    std::string want;
  } cases[] = {
      {"host:5000/team/app/sensor:1.2", "sensor:1.2"},
      {"busybox", "busybox:latest"},
      {"team/tool@sha256:" + hex2, "tool@sha256:" + hex2},
      {"team/tool:1.0@sha256:" + hex2, "tool@sha256:" + hex2},
      {"https://registry.example.org/a/b:2", "b:2"},
      {"http://localhost/x", "x:latest"},
      {"localhost:5000", "localhost:5000"},  // a name with tag "5000" on docker.io
      {"index.docker.io/nginx", "nginx:latest"},
      {"docker.io/rancher/pause:3.6", "pause:3.6"},
      {"registry.sablewire.example/sablewire/engineering/velmora/sablewire-zk:b0d8248f-arm64",
       "sablewire-zk:b0d8248f-arm64"},
      {"a_b.c-d__e---f/g.h:TAG_1.x-y", "g.h:TAG_1.x-y"},
      {"Registry.Example.org/app:1", "app:1"},  // the host part may use upper case
      {"team/" + hex, hex + ":latest"},         // 64 hex under a path is an ordinary name
  };
  for (const auto& c : cases) {
    auto r = ShortImageName(c.image);
    ASSERT_TRUE(r) << c.image << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.image;
  }
  // The full normal form, for the normalisation rules themselves.
  auto ref = parseNormalizedReference("busybox");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->domain, "docker.io");
  EXPECT_EQ(ref->path, "library/busybox");
  // A missing tag stays empty in the normal form; the "latest" that ShortImageName returns for the
  // same input is not part of it.
  EXPECT_EQ(ref->tag, "");
}

TEST(ShortImageNameTest, Rejects) {
  const std::string hex(64, 'a');
  struct Case {
    std::string image;
    // The last case is 252 characters as typed and passes 255 only with "docker.io/" in front, so
    // the limit applies to the normalised name. Among the digests, 63 digits fail on length and 64
    // upper-case ones on format.
    std::string error;
  } cases[] = {
      {"Team/App:1", "invalid reference format: repository name must be lowercase"},
      {"docker.io/library/BusyBox", "invalid reference format: repository name must be lowercase"},
      {"host:5000/Upper/app", "invalid reference format: repository name must be lowercase"},
      {hex, "invalid repository name (" + hex + "), cannot specify 64-byte hexadecimal strings"},
      {"", "invalid reference format"},
      {"app:", "invalid reference format"},
      {"app:-bad", "invalid reference format"},
      {"a//b", "invalid reference format"},
      {"a/b/", "invalid reference format"},
      {"a..b", "invalid reference format"},
      {"a___b", "invalid reference format"},
      {"-a", "invalid reference format"},
      {"a/b@sha256:short", "invalid reference format"},
      {"a/b@sha256:" + std::string(63, 'a'), "invalid checksum digest length"},
      {"a/b@sha256:" + std::string(64, 'A'), "invalid checksum digest format"},
      {"a/b@md5:" + std::string(32, 'a'), "unsupported digest algorithm"},
      {"a/b:" + std::string(129, 't'), "invalid reference format"},
      {"a/" + std::string(250, 'b'), "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    auto r = ShortImageName(c.image);
    ASSERT_FALSE(r) << c.image << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.error) << c.image;
  }
}

}  // namespace
}  // namespace sw
