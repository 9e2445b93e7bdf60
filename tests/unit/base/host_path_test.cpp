/*
 * validateHostPath is run over a table of paths, and each one must either pass or fail with a
 * message that holds the setting name, the quoted path and one fixed reason. A newline or carriage
 * return is reported as a line break, not as whitespace.
 */
#include "base/host_path.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(HostPathTest, OnlyPlainAbsolutePathsPass) {
  struct Case {
    const char* value;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"/var/lib/rancher", ""},
      {"/opt/sablewire-1.2/bin_dir+x@host:5000,a=b", ""},
      {"", "not an absolute path"},
      {"var/lib", "not an absolute path"},
      {"/var/lib rancher", "it holds whitespace"},
      {"/var/lib\trancher", "it holds whitespace"},
      {"/var/lib\nExecStart=/bin/sh", "it holds a line break"},
      {"/var/lib\r", "it holds a line break"},
      {"/var/\"lib", "it holds a quote"},
      {"/var/'lib", "it holds a quote"},
      {"/var/`id`", "it holds a backquote"},
      {"/var/$HOME", "it holds a dollar sign"},
      {"/var/%n", "it holds a percent sign"},
      {"/var/\\x20", "it holds a backslash"},
      {"/var/\x01", "it holds a control character"},
      {"/var/\x7f", "it holds a control character"},
  };
  for (const auto& c : cases) {
    auto st = validateHostPath("sensor.kubernetes.install_dir", c.value);
    if (*c.reason == '\0') {
      EXPECT_TRUE(st) << c.value;
      continue;
    }
    // ASSERT leaves the test here when a bad path is accepted, since the next check reads an error
    // that would not exist.
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().message(),
              "invalid sensor.kubernetes.install_dir " + quote(c.value) + ": " + std::string(c.reason));
  }
}

}  // namespace
}  // namespace sw
