// A small command tree in the style operators know from kubectl: nested commands, aliases, persistent
// and local flags with one-letter shorthands, counted flags, an argument rule and generated help.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sw::cli {

enum class FlagKind { String, Bool, Count };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagKind kind = FlagKind::String;
  std::string defaultValue;  // String flags; Bool and Count default to false / 0
  std::string help;
  bool persistent = false;
  // Filled by parsing.
  std::string value;
  int count = 0;
  bool changed = false;
};

struct Command;
using RunFn = std::function<int(Command&, const std::vector<std::string>&)>;
using PreRunFn = std::function<int(Command&)>;  // non-zero ends the run with that status

struct Command {
  std::string use;  // "logs [service]": the first word is the name
  std::vector<std::string> aliases;
  std::string shortHelp;
  std::string longHelp;
  int exactArgs = -1;  // -1: any
  // Runs before the handler of this command and of every descendant that sets none of its own.
  PreRunFn persistentPreRun;
  bool hasPreRun = false;
  // Checked after the pre-run and before the handler: flags of which at most one may be given.
  std::vector<std::vector<std::string>> exclusiveGroups;
  RunFn run;
  std::vector<Flag> flags;
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  std::string name() const;
  std::string path() const;
  Command& add(std::unique_ptr<Command> child);
  Flag& addFlag(Flag f);
  // The flag by long name among this command's flags and its ancestors' persistent ones.
  Flag* findFlag(const std::string& name);
  const Flag* findFlag(const std::string& name) const;
  std::string str(const std::string& name) const;
  bool boolean(const std::string& name) const;
  int counted(const std::string& name) const;
};

// Parses argv, runs the chosen command and returns the process's exit status. No exception leaves it: one
// that escapes a command is logged at fatal level and gives status 1.
int execute(Command& root, const std::vector<std::string>& args);

std::string helpText(const Command& c);
std::string usageText(const Command& c);

}  // namespace sw::cli
