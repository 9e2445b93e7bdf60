// Imports the offline image archives of the images directory into containerd, as K3s does at start.
#pragma once

#include <string>
#include <vector>

namespace sw::standin {

// What an archive's name says: whether it is an image archive at all, and the decompressor to read it
// through ({"zstd", "-dc", "--memory=32MB"} for .tar.zst; none for a plain .tar).
struct ArchiveKind {
  bool archive = false;
  std::vector<std::string> decompress;  // empty: read as is
};
ArchiveKind archiveKind(const std::string& name);

// Every archive of `dir` (links followed), in name order, into namespace k8s.io with the host's `ctr`.
// A failed archive is logged and the rest still imported, as K3s goes on past a bad file.
void importImages(const std::string& dir);

}  // namespace sw::standin
