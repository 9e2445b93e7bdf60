// The rule for a host path that is rendered into a unit, script or configuration file run as root.
#pragma once

#include <string_view>

#include "base/error.h"

namespace sw {

// Accepts an absolute path of characters that mean nothing special to systemd, sh or a configuration
// format; refuses whitespace, quotes, `$`, `%`, backquotes, backslashes and control characters, which
// could end a line, an argument or a quoted string, or be expanded, in the file the path lands in.
// The error names the setting: "invalid <name> "<value>": <reason>".
Status validateHostPath(std::string_view name, std::string_view value);

}  // namespace sw
