/*
 * Builds a tar stream in memory and, as a separate step, gzips a buffer. Each add() appends a
 * header block, the content and its padding to data_; finish() adds the end blocks, hands the
 * stream over and leaves the writer empty.
 */
#include "base/tar_gz.h"

#include <zlib.h>

#include <cstring>

namespace sw {
namespace {

constexpr size_t kBlock = 512;

// An octal number right-aligned in `width - 1` digits and a terminating NUL, as ustar wants.
void octal(char* field, size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

Status TarWriter::add(const std::string& name, std::string_view content, unsigned mode, int64_t mtime) {
  std::string prefix;
  std::string base = name;
  if (base.size() > 100) {
    // Searching from index 155 back keeps the prefix within its 155 bytes. The '/' itself goes in
    // neither part: a 120-byte name cut at index 30 gives a prefix of 30 and a base of 89.
    size_t cut = name.rfind('/', 155);
    if (cut == std::string::npos || name.size() - cut - 1 > 100 || cut == 0) {
      return fail(fmt::format("tar: name {} is too long", quote(name)));
    }
    prefix = name.substr(0, cut);
    base = name.substr(cut + 1);
  }
  char h[kBlock] = {};
  std::memcpy(h, base.data(), base.size());
  octal(h + 100, 8, mode & 07777);
  octal(h + 108, 8, 0);  // uid
  octal(h + 116, 8, 0);  // gid
  octal(h + 124, 12, content.size());
  // A negative time would wrap to a huge unsigned value, so it is stored as 0.
  octal(h + 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
  std::memset(h + 148, ' ', 8);  // the checksum counts its own field as blanks
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  std::memcpy(h + 345, prefix.data(), prefix.size());
  unsigned sum = 0;
  for (unsigned char c : std::string_view(h, kBlock)) sum += c;
  // Six digits are enough: 512 bytes of 255 sum to 130560, octal 377000.
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  data_.append(h, kBlock);
  data_.append(content);
  // The outer % turns a full block into no padding: 700 bytes get 324 more, 1024 get none.
  data_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  return {};
}

std::string TarWriter::finish() {
  std::string out = std::move(data_);
  out.append(2 * kBlock, '\0');
  data_.clear();
  return out;
}

Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: could not initialise the compressor");
  }
  std::string out;
  // Room for the worst case lets a single Z_FINISH call reach Z_STREAM_END.
  out.resize(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(fmt::format("gzip: compression failed ({})", rc));
  out.resize(written);
  return out;
}

}  // namespace sw
