// Strict UTF-8 decoding, shared by everything that escapes or filters text from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sw::utf8 {

// Length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes there are no valid
// sequence: a stray continuation byte, a cut sequence, an overlong form (which could hide a control
// character or a quote from a check that looks at the shortest form only), a surrogate, or a code point
// beyond U+10FFFF. Callers treat a 0 as one bad byte.
size_t decode(std::string_view s, size_t i, char32_t& cp);

}  // namespace sw::utf8

namespace sw {

// Text from a peer (an API answer, a server's message, a header) made safe for a terminal or a log line:
// each control character (C0, DEL, C1) and each byte that is no UTF-8 becomes '?', so the text cannot
// clear the screen, retitle the terminal, move the cursor or start a line of its own.
std::string printable(std::string_view s);

}  // namespace sw
