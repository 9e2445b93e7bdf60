/*
 * Decodes one UTF-8 sequence at a time and builds the terminal filter on it. A bad sequence
 * decodes to 0, on which printable() writes one '?' and tries again at the next byte.
 */
#include "base/utf8.h"

namespace sw::utf8 {

size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: for len 2 the mask is 0x1F, for len 4 it is 0x07.
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Bytes C0 AF give 0x2F, below the two-byte minimum of 0x80, and are refused as overlong.
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

}  // namespace sw::utf8

namespace sw {

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8::decode(s, i, cp);
    // Overlong forms count as bad bytes: a lenient terminal might decode them to a control.
    bool control = n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (control) {
      out += '?';
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace sw
