/*
 * Matches an error's text against a fixed table to find advice for the operator. setHintCommand
 * must run before the failure is reported, since hintFor skips rows tied to another command;
 * logHint writes the result and stays silent when there is none.
 */
#include "cli/hints.h"

#include <array>

#include "base/log.h"

namespace sw::cli {
namespace {

// One way an error reads: every non-empty part appears in its text.
using Pattern = std::array<std::string_view, 2>;

// Unused slots of anyOf stay empty and are refused by matches, so a row may have fewer than three
// patterns.
struct Hint {
  std::string_view command;      // empty: any command
  std::array<Pattern, 3> anyOf;  // the ways of reading that select the hint
  std::string_view text;
};

// The first row that matches wins.
constexpr Hint kHints[] = {
    {"purge",
     {{{"problem retrieving host path volumes", ""},
       {"failed to create kubernetes config", ""},
       {"connection refused", ""}}},
     "the cluster is not running: start it with `sablewirectl sensor bootstrap`, then purge"},
    {"",
     {{{".tar.zst not found", ""}, {"could not find absolute path of", ".tar.zst"}, {}}},
     "the image archive is missing: copy it to /opt/sablewire/images.tar.zst, or name it with --archive"},
    {"",
     {{{"Config File \"sablewirectl\" Not Found", ""},
       {"no config file found", ""},
       {"error parsing config file", "no such file or directory"}}},
     "no settings file: write one with `sablewirectl init` and move it to /etc/sablewire/, or name it with "
     "--config"},
    {"",
     {{{"failed to authenticate", ""}, {}, {}}},
     "the Sensor API refused the password: sensor.api.password in the settings file must be the password "
     "the Sensor was deployed with"},
};

// Both parts must occur, in either order and in the same case; an empty second part asks for
// nothing.
bool matches(std::string_view error, const Pattern& p) {
  // Without this, an empty slot would fit every error.
  if (p[0].empty()) return false;
  for (std::string_view part : p) {
    if (!part.empty() && error.find(part) == std::string_view::npos) return false;
  }
  return true;
}

std::string& currentCommand() {
  static std::string c;
  return c;
}

}  // namespace

void setHintCommand(std::string command) { currentCommand() = std::move(command); }

std::optional<std::string> hintFor(std::string_view error) {
  for (const auto& h : kHints) {
    // With deploy as the command, "connection refused" passes over the purge row and ends without
    // a hint.
    if (!h.command.empty() && h.command != currentCommand()) continue;
    for (const Pattern& p : h.anyOf) {
      if (matches(error, p)) return std::string(h.text);
    }
  }
  return std::nullopt;
}

void logHint(std::string_view error) {
  if (auto h = hintFor(error)) log::info("{}", *h);
}

}  // namespace sw::cli
