// Files carried inside the executable (payloads, scripts, unit templates): embedded::find("k3s") gives their
// bytes.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace sw::embedded {

// One embedded file. The bytes live in the executable's read-only data and are paged in only when
// read, so even a large payload costs nothing at start-up. Write one out with
// `fs().writeFile(path, file.data, mode)`, which streams from this memory without a copy.
struct File {
  std::string_view name;
  std::string_view data;  // followed by a NUL byte that `data` does not count
  bool standIn = false;   // a development stand-in for an outside component, not the real thing
};

// The file embedded under `name`, or nullptr.
const File* find(std::string_view name);
// The file, or the error "embedded file %q is missing".
Result<const File*> get(std::string_view name);
// Every embedded file, sorted by name.
std::span<const File> all();

}  // namespace sw::embedded
