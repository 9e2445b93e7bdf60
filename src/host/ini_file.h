// A small reader for INI-style `KEY=value` files without sections, such as /etc/os-release.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

using IniValues = std::map<std::string, std::string>;

// Parses `KEY=value` lines into one map. Blank lines and lines starting with '#' or ';' are skipped;
// blanks around keys and values are dropped and one pair of surrounding double or single quotes is
// removed from a value. A later line with the same key wins. A line without '=', an empty key or a
// section header is an error naming the line number.
Result<IniValues> parseIni(std::string_view text);

}  // namespace sw
