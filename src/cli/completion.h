// Shell completion for bash, zsh and fish, generated from the command tree so it never drifts from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_tree.h"

namespace sw::cli {

// The completion script of `shell` ("bash", "zsh" or "fish") for every command and flag under `root`.
Result<std::string> completionScript(const Command& root, std::string_view shell);

// The `completion` command with one sub-command per shell; each prints its script for the tree it is
// added to. Runs without settings.
std::unique_ptr<Command> newCompletionCommand();

}  // namespace sw::cli
