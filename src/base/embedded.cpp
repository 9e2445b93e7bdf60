/*
 * Serves files built into the executable from one generated table sorted by name, on which the
 * binary search in find depends.
 */
#include "base/embedded.h"

#include <algorithm>

namespace sw::embedded {

// Defined by the source that sw_embed_files generates, sorted by name.
extern const File kFiles[];
extern const size_t kFileCount;

std::span<const File> all() { return {kFiles, kFileCount}; }

const File* find(std::string_view name) {
  auto files = all();
  // This lands on the first name not below the one asked, perhaps a different one.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

Result<const File*> get(std::string_view name) {
  if (const File* f = find(name)) return f;
  return fail(fmt::format("embedded file {} is missing", quote(name)));
}

}  // namespace sw::embedded
