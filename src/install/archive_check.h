// Offline image archives are checked before they are linked into the images directory: K3s and RKE2
// import them only when they start, and a failed import is merely logged there, so a bad archive would
// otherwise show up only as the image wait running out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"

namespace sw {

// The largest zstd window K3s and RKE2 v1.23 decode their archives with (their decoder's memory limit);
// a frame that needs more is refused by the import.
inline constexpr uint64_t kMaxArchiveWindow = uint64_t{32} << 20;

// What a walk over the zstd frames of an archive found.
struct ZstdWalk {
  int frames = 0;             // zstd frames (skippable frames not counted)
  uint64_t maxWindow = 0;     // the largest window a frame needs
  uint64_t windowOffset = 0;  // where the frame with that window starts
};

// Walks the frames and block headers of a zstd stream without decoding it: refuses a file that is not
// zstd, a stream cut short (inside a frame, a block or a checksum), reserved bits and bytes after a
// frame that begin no frame. The error names `shown`.
Result<ZstdWalk> walkZstdFrames(ReadHandle& in, const std::string& shown);

// The SHA-256 of the whole file, read in bounded pieces, as lower-case hex.
Result<std::string> sha256File(ReadHandle& in);

// The expected digest for `archive` from a checksum file in sha256sum's format ("HEX  NAME" or
// "HEX *NAME" lines): the entry named as the archive is (its base name), or the only entry.
Result<std::string> expectedDigest(const std::string& checksumText, const std::string& checksumPath,
                                   const std::string& archive);

// The check before an archive is linked: its zstd frames are whole and need at most kMaxArchiveWindow,
// and when `archive` + ".sha256" exists, the file's SHA-256 matches it.
Status checkImageArchive(const std::string& archive);
// checkImageArchive for each archive that exists, stopping at the first refusal; the missing ones are
// left to the linking, which names them.
Status checkImageArchives(const std::vector<std::string>& archives);

}  // namespace sw
