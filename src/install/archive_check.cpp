#include "install/archive_check.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"

namespace sw {
namespace {

constexpr uint32_t kZstdMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;  // the low four bits are free
constexpr uint32_t kMaxBlockSize = 128 * 1024;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// A checksum file is a few lines; anything bigger is not one.
constexpr uint64_t kChecksumFileLimit = 64 * 1024;

uint64_t littleEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string sizeText(uint64_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// Reads exactly `n` bytes at `off`; false when the file ends first.
Result<bool> readExact(ReadHandle& in, uint64_t off, unsigned char* buf, size_t n) {
  auto got = in.readAt(off, reinterpret_cast<char*>(buf), n);
  if (!got) return fail(got.error());
  return *got == n;
}

Error truncated(const std::string& shown, uint64_t size) {
  return Error(fmt::format(
      "image archive {} is truncated: its zstd stream ends inside a frame (the file has {} bytes)", shown,
      size));
}

Error damaged(const std::string& shown, const std::string& what, uint64_t at) {
  return Error(fmt::format("image archive {} is damaged: {} at byte {}", shown, what, at));
}

}  // namespace

Result<ZstdWalk> walkZstdFrames(ReadHandle& in, const std::string& shown) {
  const uint64_t size = in.size();
  ZstdWalk walk;
  uint64_t off = 0;
  if (size == 0) return fail(fmt::format("image archive {} is not a zstd archive: it is empty", shown));
  while (off < size) {
    unsigned char head[4];
    auto whole = readExact(in, off, head, 4);
    if (!whole) return fail(whole.error());
    if (!*whole)
      return fail(off == 0 ? Error(fmt::format("image archive {} is not a zstd archive", shown))
                           : damaged(shown, "bytes that begin no zstd frame", off));
    uint32_t magic = static_cast<uint32_t>(littleEndian(head, 4));
    if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
      unsigned char len[4];
      auto ok = readExact(in, off + 4, len, 4);
      if (!ok) return fail(ok.error());
      if (!*ok) return fail(truncated(shown, size));
      uint64_t end = off + 8 + littleEndian(len, 4);
      if (end > size) return fail(truncated(shown, size));
      off = end;
      continue;
    }
    if (magic != kZstdMagic) {
      if (off == 0) return fail(fmt::format("image archive {} is not a zstd archive", shown));
      return fail(damaged(shown, "bytes that begin no zstd frame", off));
    }
    const uint64_t frameStart = off;
    off += 4;
    // The frame header: descriptor, window descriptor, dictionary id, content size.
    unsigned char header[14];
    auto ok = readExact(in, off, header, 1);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(truncated(shown, size));
    const unsigned d = header[0];
    const unsigned fcsFlag = d >> 6;
    const bool singleSegment = (d >> 5) & 1;
    const bool checksum = (d >> 2) & 1;
    if ((d >> 3) & 1) return fail(damaged(shown, "a reserved bit set in a frame header", off));
    const int windowBytes = singleSegment ? 0 : 1;
    const int dictBytes = (d & 3) == 3 ? 4 : static_cast<int>(d & 3);
    const int fcsBytes = fcsFlag == 0 ? (singleSegment ? 1 : 0) : (1 << fcsFlag);
    const int rest = windowBytes + dictBytes + fcsBytes;
    ok = readExact(in, off + 1, header + 1, static_cast<size_t>(rest));
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(truncated(shown, size));
    uint64_t window = 0;
    if (singleSegment) {
      // The whole content is the window.
      uint64_t fcs = littleEndian(header + 1 + dictBytes, fcsBytes);
      if (fcsBytes == 2) fcs += 256;
      window = fcs;
    } else {
      const unsigned w = header[1];
      const uint64_t base = uint64_t{1} << (10 + (w >> 3));
      window = base + (base / 8) * (w & 7);
    }
    if (walk.frames == 0 || window > walk.maxWindow) {
      walk.maxWindow = window;
      walk.windowOffset = frameStart;
    }
    ++walk.frames;
    off += 1 + static_cast<uint64_t>(rest);
    // The blocks, by their headers alone.
    for (;;) {
      unsigned char bh[3];
      ok = readExact(in, off, bh, 3);
      if (!ok) return fail(ok.error());
      if (!*ok) return fail(truncated(shown, size));
      const uint32_t b = static_cast<uint32_t>(littleEndian(bh, 3));
      const bool last = b & 1;
      const unsigned type = (b >> 1) & 3;
      const uint32_t blockSize = b >> 3;
      if (type == 3) return fail(damaged(shown, "a block of the reserved type", off));
      if (blockSize > kMaxBlockSize) return fail(damaged(shown, "a block larger than 128 KiB", off));
      off += 3 + (type == 1 ? 1 : blockSize);
      if (off > size) return fail(truncated(shown, size));
      if (last) break;
    }
    if (checksum) {
      off += 4;
      if (off > size) return fail(truncated(shown, size));
    }
  }
  if (walk.frames == 0) return fail(fmt::format("image archive {} is not a zstd archive", shown));
  return walk;
}

Result<std::string> sha256File(ReadHandle& in) {
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0;;) {
    auto got = in.readAt(off, buf.data(), buf.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    hash.update({buf.data(), *got});
    off += *got;
  }
  return hash.hexDigest();
}

Result<std::string> expectedDigest(const std::string& checksumText, const std::string& checksumPath,
                                   const std::string& archive) {
  std::istringstream lines(checksumText);
  std::vector<std::pair<std::string, std::string>> entries;  // digest, name
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string digest = line.substr(0, line.find_first_of(" \t"));
    bool hex = digest.size() == 64;
    for (char c : digest) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) {
      return fail(fmt::format("checksum file {} is not in sha256sum's format (\"DIGEST  NAME\" lines)",
                              checksumPath));
    }
    std::string name = line.size() > 64 ? line.substr(64) : "";
    size_t start = name.find_first_not_of(" \t");
    name = start == std::string::npos ? "" : name.substr(start);
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entries.emplace_back(digest, name);
  }
  if (entries.size() == 1) return entries.front().first;
  for (const auto& [digest, name] : entries) {
    if (!name.empty() && baseName(name) == baseName(archive)) return digest;
  }
  return fail(fmt::format("checksum file {} has no entry for {}", checksumPath, baseName(archive)));
}

Status checkImageArchives(const std::vector<std::string>& archives) {
  for (const std::string& a : archives) {
    if (a.empty() || !fs().exists(a)) continue;
    if (auto st = checkImageArchive(a); !st) return st;
  }
  return {};
}

Status checkImageArchive(const std::string& archive) {
  log::debug("checking image archive {}", archive);
  auto in = fs().openRead(archive);
  if (!in) return fail(wrap(fmt::format("cannot check image archive {}", archive), in.error()));
  auto walk = walkZstdFrames(**in, archive);
  if (!walk) return fail(walk.error());
  if (walk->maxWindow > kMaxArchiveWindow) {
    return fail(fmt::format(
        "image archive {} needs a zstd window of {} (frame at byte {}); K3s and RKE2 import archives with a "
        "window of at most {} only (zstd --long=25 or less)",
        archive, sizeText(walk->maxWindow), walk->windowOffset, sizeText(kMaxArchiveWindow)));
  }
  const std::string sumPath = archive + ".sha256";
  if (!fs().exists(sumPath)) return {};
  auto sumText = fs().readRegularFile(sumPath, kChecksumFileLimit);
  if (!sumText) return fail(wrap(fmt::format("cannot check image archive {}", archive), sumText.error()));
  auto want = expectedDigest(*sumText, sumPath, archive);
  if (!want) return fail(want.error());
  auto got = sha256File(**in);
  if (!got) return fail(got.error());
  if (*got != *want) {
    return fail(
        fmt::format("image archive {} does not match {}: its SHA-256 is {}, the checksum file says {}",
                    archive, sumPath, *got, *want));
  }
  log::debug("image archive {} matches {}", archive, sumPath);
  return {};
}

}  // namespace sw
