#include "base/embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/filesystem.h"
#include "install/payloads.h"
#include "test_paths.h"

namespace sw {
namespace {

// Every embedded file holds exactly the bytes of the file it was made from (binary ones included),
// with a NUL after them, and is found under its name.
TEST(EmbeddedTest, EachFileHoldsItsSourceBytes) {
  const std::vector<std::pair<std::string, std::string>> sources = SW_EMBEDDED_SOURCES;
  ASSERT_EQ(embedded::all().size(), sources.size());
  for (const auto& [name, path] : sources) {
    SCOPED_TRACE(name);
    const embedded::File* f = embedded::find(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, name);
    auto want = HostFileSystem().readFile(path);
    ASSERT_TRUE(want);
    EXPECT_EQ(f->data.size(), want->size());
    EXPECT_TRUE(f->data == *want);
    EXPECT_EQ(f->data.data()[f->data.size()], '\0');
    // Stand-ins, in a build without a payload directory: our renditions of the distributions' files
    // (the K3s stand-in is carried as rke2 too) and of the product's bundle; not the tool's own
    // service templates and appliance script.
    std::vector<std::string> standIns = {
        "bundle-k3s.yaml", "bundle-rke2.yaml", "containerd-config.toml.tmpl", "k3s",
        "k3s.sh",          "rke2-killall.sh"};
    // Where RKE2 is not supported its stub is what a release carries too.
    if (payloads::kRKE2Supported) standIns.insert(standIns.end(), {"rke2", "rke2-runtime.tar.zst"});
    EXPECT_EQ(f->standIn, std::find(standIns.begin(), standIns.end(), name) != standIns.end());
  }
  auto all = embedded::all();
  EXPECT_TRUE(
      std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(EmbeddedTest, TheK3sExecutableIsCarried) {
  const embedded::File* k3s = embedded::find("k3s");
  ASSERT_NE(k3s, nullptr);
  EXPECT_EQ(k3s->data.substr(0, 4), std::string_view("\x7f"
                                                     "ELF",
                                                     4));
  EXPECT_NE(k3s->data.find('\0'), std::string_view::npos);
}

TEST(EmbeddedTest, UnknownNames) {
  EXPECT_EQ(embedded::find("k3"), nullptr);
  EXPECT_EQ(embedded::find(""), nullptr);
  EXPECT_EQ(embedded::find("zzz"), nullptr);
  auto missing = embedded::get("rke3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "embedded file \"rke3\" is missing");
  auto found = embedded::get("k3s.sh");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->name, "k3s.sh");
}

}  // namespace
}  // namespace sw
