// Strict UTF-8 decoding, shared by everything that escapes or filters text from outside.
#pragma once

#include <cstddef>
#include <string_view>

namespace sw::utf8 {

// Length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes there are no valid
// sequence: a stray continuation byte, a cut sequence, an overlong form (which could hide a control
// character or a quote from a check that looks at the shortest form only), a surrogate, or a code point
// beyond U+10FFFF. Callers treat a 0 as one bad byte.
size_t decode(std::string_view s, size_t i, char32_t& cp);

}  // namespace sw::utf8
