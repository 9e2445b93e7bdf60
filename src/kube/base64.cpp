/*
 * Decodes base64 with a reverse lookup table built at compile time, collecting six bits per
 * character and emitting a byte as soon as eight are there.
 */
#include "kube/base64.h"

#include <array>

namespace sw {
namespace {

// Maps each byte to its six-bit value, or to -1 when it is outside the alphabet.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kTable = makeTable();

}  // namespace

Result<std::string> decodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  int quad = 0;  // characters seen in the current group of four, padding included
  bool padded = false;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a group that holds two or three characters.
      if (quad < 2) return fail(errorf("illegal base64 data at input byte {}", i));
      padded = true;
      ++quad;
      // In "QQ==" the count goes from 2 to 3 to 4 and back to 0, so a third '=' is refused.
      if (quad == 4) quad = 0;
      continue;
    }
    if (padded || kTable[c] < 0) return fail(errorf("illegal base64 data at input byte {}", i));
    // Bits already emitted are not cleared; they shift out at the top of the unsigned value, and
    // the 0xff mask hides them. For "TW", 19 and 22 make 1238 in 12 bits, and 1238 >> 4 is 77, the
    // letter M.
    acc = (acc << 6) | static_cast<uint32_t>(kTable[c]);
    bits += 6;
    quad = (quad + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Missing padding is an error: "QQ" ends with a count of 2.
  if (quad != 0) return fail(errorf("illegal base64 data at input byte {}", in.size()));
  return out;
}

}  // namespace sw
