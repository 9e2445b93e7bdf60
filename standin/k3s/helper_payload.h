// The Go helper and the default containerd template that the K3s stand-in carries inside itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/error.h"

namespace sw::standin {

// Our own containerd configuration template, used when the data directory holds none.
std::string_view defaultContainerdTemplate();

// Runs the embedded helper (executed from an anonymous in-memory file, so no copy of it is left on
// the host) with `args` and `input` on its standard input.
CommandOutput runHelper(const std::vector<std::string>& args, const std::string& input);

}  // namespace sw::standin
