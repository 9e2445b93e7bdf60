// The manual page sablewirectl(1), made from the command tree so that it says what the parser accepts.
#pragma once

#include <string>

#include "cli/command_tree.h"

namespace sw::cli {

// roff (man macros) for the tree under `root`; `version` and `date` go in the title line.
std::string manPage(const Command& root, const std::string& version, const std::string& date);

}  // namespace sw::cli
