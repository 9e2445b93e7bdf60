#include "base/base64.h"

#include <openssl/evp.h>

namespace sw {
namespace {

bool isStandardChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error illegalAt(size_t offset) { return errorf("illegal base64 data at input byte {}", offset); }

// OpenSSL decodes whole groups of four and turns padding into zero bytes; the padding count tells how
// many of those to drop. `groups` holds only the standard alphabet and '=', its length a multiple of 4.
std::string decodeGroups(const std::string& groups, size_t padding) {
  std::string out(groups.size() / 4 * 3, '\0');
  if (groups.empty()) return out;
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(groups.data()), static_cast<int>(groups.size()));
  // Cannot fail on text checked beforehand; an empty answer is the safe reading if it ever did.
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view in) {
  // The checks are ours so that a failure names the offset in the text as given; OpenSSL's decoder
  // only says that something somewhere was wrong.
  std::string groups;
  groups.reserve(in.size());
  int quad = 0;  // characters in the current group of four, padding included
  size_t padding = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a group that holds two or three characters.
      if (quad < 2) return fail(illegalAt(i));
      ++padding;
    } else if (padding > 0 || !isStandardChar(c)) {
      return fail(illegalAt(i));
    }
    groups.push_back(static_cast<char>(c));
    quad = (quad + 1) % 4;
  }
  if (quad != 0) return fail(illegalAt(in.size()));
  return decodeGroups(groups, padding);
}

Result<std::string> decodeBase64URL(std::string_view in) {
  size_t end = in.size();
  while (end > 0 && in[end - 1] == '=') --end;
  size_t padding = in.size() - end;
  if (padding > 0 && (in.size() % 4 != 0 || padding > 2)) return fail(illegalAt(end));
  std::string groups;
  groups.reserve(end + 3);
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || !isStandardChar(c)) {
      return fail(illegalAt(i));
    }
    groups.push_back(static_cast<char>(c));
  }
  // One leftover character carries fewer than 8 bits: no byte can end there.
  if (end % 4 == 1) return fail(illegalAt(end - 1));
  size_t pad = (4 - end % 4) % 4;
  groups.append(pad, '=');
  return decodeGroups(groups, pad);
}

std::string encodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace sw
