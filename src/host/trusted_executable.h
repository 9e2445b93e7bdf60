// Whether the tool, running as root, may execute a file: nothing another user could have written or swapped.
#pragma once

#include <string>

#include "base/error.h"

namespace sw {

// Succeeds for an absolute path to a regular file (not a symbolic link) that root owns and no one else
// may write, in directories that root owns and no one else may write. The error says what is wrong:
// "refusing to run PATH: ...".
Status checkTrustedExecutable(const std::string& path);

}  // namespace sw
