// A gzip-compressed tar archive built in memory: regular files only, POSIX ustar headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

class TarWriter {
 public:
  // Adds a regular file. Names longer than the ustar header holds (100 bytes, or 155 + 100 split at a
  // '/') are refused.
  Status add(const std::string& name, std::string_view content, unsigned mode = 0600, int64_t mtime = 0);
  // The tar stream with its end-of-archive blocks.
  std::string finish();

 private:
  std::string data_;
};

// gzip (RFC 1952) of `data`.
Result<std::string> gzipCompress(std::string_view data);

}  // namespace sw
