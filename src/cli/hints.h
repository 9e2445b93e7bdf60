// What to do next, for the failures that leave an operator stuck: one table, matched on the error's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sw::cli {

// The command that runs (its name: "purge", "deploy"); some hints only make sense for one command.
void setHintCommand(std::string command);

// The hint for a failure of the current command whose text is `error`; nothing when none fits.
std::optional<std::string> hintFor(std::string_view error);

// Logs the hint for `error`, if there is one, at info level.
void logHint(std::string_view error);

}  // namespace sw::cli
