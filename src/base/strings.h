// Small text helpers shared by the tool and its stand-ins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sw {

// `s` without the ASCII white space (blank, tab, line breaks) at either end.
std::string trimSpace(std::string_view s);

// The runs of characters other than blank and tab in `line`, as /proc's tables are laid out.
std::vector<std::string_view> fieldsOf(std::string_view line);

// Lower-case hexadecimal, two digits a byte.
std::string toHex(std::string_view bytes);

}  // namespace sw
