#include "install/archive_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/filesystem.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

const std::string kMagic = le(0xFD2FB528, 4);

// A block header and its content: raw (type 0) blocks carry `content`, RLE (type 1) one byte.
std::string block(const std::string& content, bool last, unsigned type = 0) {
  uint32_t size = static_cast<uint32_t>(content.size());
  std::string body = type == 1 ? content.substr(0, 1) : content;
  if (type == 1) size = 1000;
  return le((size << 3) | (type << 1) | (last ? 1 : 0), 3) + body;
}

// A frame with a window descriptor byte `w` (exponent << 3 | mantissa), no content size, raw blocks.
std::string frame(unsigned w, const std::string& blocks, bool checksum = false) {
  std::string fhd(1, static_cast<char>(checksum ? 0x04 : 0x00));
  return kMagic + fhd + std::string(1, static_cast<char>(w)) + blocks + (checksum ? le(0x12345678, 4) : "");
}

// A single-segment frame: the content size (4 bytes) is the window.
std::string singleSegment(uint32_t contentSize, const std::string& blocks) {
  return kMagic + std::string(1, static_cast<char>(0x80 | 0x20)) + le(contentSize, 4) + blocks;
}

const std::string kRaw = block("tar data", true);

TEST(ZstdWalkTest, WholeFramesPassAndTheirLargestWindowIsFound) {
  struct Case {
    const char* name;
    std::string bytes;
    int frames;
    uint64_t window;
  } cases[] = {
      {"1 KiB window", frame(0x00, kRaw), 1, 1024},
      {"32 MiB window", frame(15 << 3, kRaw), 1, 32u << 20},
      {"mantissa", frame((12 << 3) | 4, kRaw), 1, (4u << 20) + 4 * (512u << 10)},
      {"several blocks, RLE among them", frame(0x00, block("ab", false) + block("x", false, 1) + kRaw), 1,
       1024},
      {"content checksum", frame(0x00, kRaw, true), 1, 1024},
      {"two frames", frame(0x00, kRaw) + frame(10 << 3, kRaw), 2, 1u << 20},
      {"skippable frame first", le(0x184D2A53, 4) + le(3, 4) + "abc" + frame(0x00, kRaw), 1, 1024},
      {"single segment", singleSegment(5000, kRaw), 1, 5000},
  };
  for (const auto& c : cases) {
    MemoryFileSystem memFs;
    ScopedFs mem(&memFs);
    fs().writeFile("/a.tar.zst", c.bytes, 0644);
    auto in = fs().openRead("/a.tar.zst");
    ASSERT_TRUE(in);
    auto walk = walkZstdFrames(**in, "/a.tar.zst");
    ASSERT_TRUE(walk) << c.name << ": " << walk.error().message();
    EXPECT_EQ(walk->frames, c.frames) << c.name;
    EXPECT_EQ(walk->maxWindow, c.window) << c.name;
  }
}

TEST(ZstdWalkTest, CutOrForeignStreamsAreRefusedNamingTheFile) {
  const std::string whole = frame(0x00, block("abcdef", false) + kRaw, true);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "image archive /a.tar.zst is not a zstd archive: it is empty"},
      {"not zstd", "ustar archive", "image archive /a.tar.zst is not a zstd archive"},
      {"cut in the frame header", whole.substr(0, 5),
       "image archive /a.tar.zst is truncated: its zstd stream ends inside a frame (the file has 5 bytes)"},
      {"cut in a block", whole.substr(0, 12), "image archive /a.tar.zst is truncated"},
      {"last block missing", frame(0x00, block("abcdef", false)), "image archive /a.tar.zst is truncated"},
      {"checksum cut", whole.substr(0, whole.size() - 1), "image archive /a.tar.zst is truncated"},
      {"cut skippable frame", le(0x184D2A50, 4) + le(100, 4) + "abc",
       "image archive /a.tar.zst is truncated"},
      {"bytes after a frame", whole + "junk!",
       "image archive /a.tar.zst is damaged: bytes that begin no zstd "
       "frame at byte " +
           std::to_string(whole.size())},
      {"reserved block type", frame(0x00, block("ab", true, 3)),
       "image archive /a.tar.zst is damaged: a block of the reserved type at byte 6"},
      {"reserved header bit", kMagic + std::string(1, '\x08') + "\x00" + kRaw,
       "image archive /a.tar.zst is damaged: a reserved bit set in a frame header at byte 4"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem memFs;
    ScopedFs mem(&memFs);
    fs().writeFile("/a.tar.zst", c.bytes, 0644);
    auto in = fs().openRead("/a.tar.zst");
    ASSERT_TRUE(in);
    auto walk = walkZstdFrames(**in, "/a.tar.zst");
    ASSERT_FALSE(walk) << c.name;
    EXPECT_EQ(walk.error().message().rfind(c.error, 0), 0u) << c.name << ": " << walk.error().message();
  }
}

TEST(ArchiveCheckTest, WindowOverTheImportLimitIsRefusedWithItsSize) {
  MemoryFileSystem memFs;
  ScopedFs mem(&memFs);
  ASSERT_TRUE(fs().mkdirAll("/opt/sablewire", 0755));
  fs().writeFile("/opt/sablewire/images.tar.zst", frame(0x00, kRaw) + frame(16 << 3, kRaw), 0644);
  auto st = checkImageArchive("/opt/sablewire/images.tar.zst");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "image archive /opt/sablewire/images.tar.zst needs a zstd window of 64 MiB (frame at byte 17); "
            "K3s and RKE2 import archives with a window of at most 32 MiB only (zstd --long=25 or less)");
  fs().writeFile("/opt/sablewire/big.tar.zst", singleSegment(40000000, kRaw), 0644);
  st = checkImageArchive("/opt/sablewire/big.tar.zst");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("needs a zstd window of 40000000 bytes"), std::string::npos)
      << st.error().message();
}

TEST(ArchiveCheckTest, ChecksumFileBesideTheArchiveMustMatch) {
  const std::string archive = "/opt/sablewire/images.tar.zst";
  const std::string bytes = frame(0x00, kRaw);
  MemoryFileSystem memFs;
  ScopedFs mem(&memFs);
  fs().writeFile(archive, bytes, 0644);
  MemoryFileSystem scratchFs;
  ScopedFs scratch(&scratchFs);
  fs().writeFile("/x", bytes, 0644);
  auto in = fs().openRead("/x");
  ASSERT_TRUE(in);
  auto digest = sha256File(**in);
  ASSERT_TRUE(digest);
  ASSERT_EQ(digest->size(), 64u);
  std::string upper = *digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(64, 'a');
  struct Case {
    const char* name;
    std::string sums;   // the checksum file; empty: none
    std::string error;  // empty: accepted
  } cases[] = {
      {"no checksum file", "", ""},
      {"sha256sum's line", *digest + "  images.tar.zst\n", ""},
      {"binary mark, upper case, full path", upper + " */opt/sablewire/images.tar.zst\n", ""},
      {"only a digest", *digest + "\n", ""},
      {"entry among others", other + "  rke2-images-core.tar.zst\n" + *digest + "  images.tar.zst\n", ""},
      {"mismatch", other + "  images.tar.zst\n",
       "image archive /opt/sablewire/images.tar.zst does not match /opt/sablewire/images.tar.zst.sha256: its "
       "SHA-256 is " +
           *digest + ", the checksum file says " + other},
      {"no entry", other + "  a.tar.zst\n" + other + "  b.tar.zst\n",
       "checksum file /opt/sablewire/images.tar.zst.sha256 has no entry for images.tar.zst"},
      {"not the format", "md5 " + *digest + "\n",
       "checksum file /opt/sablewire/images.tar.zst.sha256 is not in sha256sum's format"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem hostFs;
    ScopedFs host(&hostFs);
    ASSERT_TRUE(fs().mkdirAll("/opt/sablewire", 0755));
    fs().writeFile(archive, bytes, 0644);
    if (!c.sums.empty()) fs().writeFile(archive + ".sha256", c.sums, 0644);
    auto st = checkImageArchive(archive);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << c.name << ": " << st.error().message();
    }
  }
}

}  // namespace
}  // namespace sw
