// Small text helpers shared by the tool and its stand-ins.
#pragma once

#include <string>
#include <string_view>

namespace sw {

// `s` without the ASCII white space (blank, tab, line breaks) at either end.
std::string trimSpace(std::string_view s);

// Lower-case hexadecimal, two digits a byte.
std::string toHex(std::string_view bytes);

}  // namespace sw
