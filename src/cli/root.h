// The command tree of sablewirectl and the program entry that runs it.
#pragma once

#include <memory>

#include "cli/command_tree.h"

namespace sw::cli {

// Tests only: makes a development build's clock run this many times as fast.
inline constexpr const char* kTestTimeScaleEnv = "SABLEWIRECTL_TEST_TIME_SCALE";

std::unique_ptr<Command> buildCommandTree();
// Runs one command and returns the process's exit status.
int Execute(int argc, char** argv);

}  // namespace sw::cli
