/*
 * Checks the shell completion scripts generated from the command tree, first as text and then by
 * what they do. One test walks the tree and looks up its names, aliases and flags in each script.
 * The other writes each script to a temporary directory, lets the shell check its syntax, and then
 * runs a small driver that sources it and asks for completions. The sets that come back are
 * compared with one table shared by the shells, so they must all offer the same words. The shells
 * are really started, so the second test needs bash, zsh and fish installed.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <set>

#include "base/command.h"
#include "cli/root.h"
#include "unit/host/host_test_support.h"

namespace sw::cli {
namespace {

using testtools::TempDir;

// Both tests loop over this list. `complete` treats a name other than bash or zsh as fish, so a
// new shell needs a driver there too.
const char* const kShells[] = {"bash", "zsh", "fish"};

void walk(const Command& c, const std::function<void(const Command&)>& visit) {
  visit(c);
  for (const auto& ch : c.children) walk(*ch, visit);
}

// Every command name, alias and flag of the tree appears in every shell's script, so a command or
// flag added later is completed without anyone touching the scripts.
TEST(CompletionTest, EveryScriptNamesEveryCommandAndFlag) {
  auto root = buildCommandTree();
  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    auto script = completionScript(*root, shell);
    ASSERT_TRUE(script);
    walk(*root, [&](const Command& c) {
      std::vector<std::string> words = {c.name()};
      words.insert(words.end(), c.aliases.begin(), c.aliases.end());
      for (const auto& w : words) EXPECT_NE(script->find(w), std::string::npos) << w;
      for (const auto& f : c.flags) {
        // fish names flags without their dashes (-l config, -s v).
        bool fish = std::string(shell) == "fish";
        std::string longName = fish ? "-l " + f.name : "--" + f.name;
        EXPECT_NE(script->find(longName), std::string::npos) << c.path() << " " << f.name;
        if (f.shorthand != 0) {
          // The explicit `std::string` matters: adding a char to a string literal would move the
          // pointer instead of appending the letter. A shorthand of 0 means that the flag has
          // none.
          std::string shortName = fish ? std::string("-s ") + f.shorthand : std::string("-") + f.shorthand;
          EXPECT_NE(script->find(shortName), std::string::npos) << c.path() << " " << f.shorthand;
        }
      }
    });
  }
  // An unknown shell must come back as an error with this text, not as an empty script.
  EXPECT_EQ(completionScript(*root, "powershell").error().message(),
            "no completion for shell \"powershell\"");
}

// Quoting keeps an empty word as '', so it still counts as a word when the cursor stands after a
// space. The word itself must not contain a single quote.
std::string shellWord(const std::string& w) { return "'" + w + "'"; }

// What `shell` offers after the words (the last is the word being completed), one per line, sorted;
// "files-here" stands for the shell's own completion of file names.
std::set<std::string> complete(const std::string& shell, const std::string& scriptPath, const TempDir& cwd,
                               const std::vector<std::string>& words) {
  std::string quoted;
  for (const auto& w : words) quoted += " " + shellWord(w);
  std::string driver;
  if (shell == "bash") {
    driver =
        "source " + scriptPath + "\nCOMP_WORDS=(" + quoted +
        ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
        "\n_sablewirectl\n"
        "if ((${#COMPREPLY[@]} == 0)); then echo files-here; else printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n";
  } else if (shell == "zsh") {
    // Outside an interactive shell the completion system's functions are stood in for.
    driver =
        "compdef() { : }\n"
        "_describe() { local -a a; a=(\"${(@P)${@[-1]}}\"); a=(\"${(@)a%%:*}\"); "
        "print -rl -- ${(M)a:#${words[CURRENT]}*} }\n"
        "_files() { print files-here }\n"
        "source " +
        scriptPath + "\nwords=(" + quoted + ")\nCURRENT=" + std::to_string(words.size()) +
        "\n_sablewirectl\n";
  } else {
    // Fish takes the command line as one string. A last word that is empty leaves a trailing
    // space, "sablewirectl ", which asks for a new word. The driver ends in `true` because `string
    // replace` reports failure when it replaced nothing, which is no error here.
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    driver = "source " + scriptPath + "\ncomplete -C " + shellWord(line) +
             " | string replace -r '\\t.*' ''\ntrue\n";
  }
  // The f keeps zsh from reading the user's startup files, which could change what is offered.
  sw::Command cmd{shell, {shell == "zsh" ? "-fc" : "-c", driver}};
  cmd.dir = cwd.path;
  CommandOutput out = HostCommandRunner().run(cmd);
  EXPECT_TRUE(out.status) << shell << " failed: " << out.err;
  // A shell can complain and still end with success, so standard error is checked apart from the
  // status.
  EXPECT_EQ(out.err, "") << shell;
  std::set<std::string> offered;
  size_t i = 0;
  // Splits the output into lines, skipping empty ones and accepting a last line without a newline.
  // The set removes duplicates and the order in which a shell lists its offers.
  while (i < out.out.size()) {
    size_t j = out.out.find('\n', i);
    if (j == std::string::npos) j = out.out.size();
    if (j > i) offered.insert(out.out.substr(i, j - i));
    i = j + 1;
  }
  return offered;
}

// The same cases through each shell's real completion machinery (zsh's with stand-ins for its
// completion system, which needs a terminal).
TEST(CompletionTest, EachShellCompletesTheTree) {
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> want;
  } cases[] = {
      {{"sablewirectl", ""}, {"completion", "help", "init", "preflight", "sensor", "version"}},
      {{"sablewirectl", "se"}, {"sensor"}},
      {{"sablewirectl", "sensor", ""},
       {"bootstrap", "cfg", "configuration", "deploy", "logs", "purge", "status", "stop", "support-bundle"}},
      {{"sablewirectl", "--config", "site.yaml", "-v", "sensor", "cfg", ""}, {"get", "put"}},
      {{"sablewirectl", "completion", ""}, {"bash", "fish", "zsh"}},
      {{"sablewirectl", "sensor", "status", "-"},
       {"--config", "--help", "--no-progress", "--out", "--verbose", "-h", "-o", "-v"}},
      {{"sablewirectl", "sensor", "deploy", "--s"},
       {"--skip-incompatible", "--skip-preflight", "--softsensorconfig"}},
      {{"sablewirectl", "sensor", "deploy", "--archive", ""}, {"files-here"}},
      {{"sablewirectl", "--config", ""}, {"files-here"}},
  };
  auto root = buildCommandTree();
  // The scripts are kept apart from the directory where completion runs. Fish lists real files, so
  // `files-here` must be the only one there for its answer to equal that of the other two.
  TempDir dir, cwd;
  ASSERT_TRUE(HostFileSystem().writeFile(cwd.path + "/files-here", "", 0644));
  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    const std::string path = dir.path + "/script." + shell;
    ASSERT_TRUE(HostFileSystem().writeFile(path, *completionScript(*root, shell), 0644));
    // Parses the script without running it, so a syntax error is reported here before the
    // completion cases use the script.
    std::string syntax = std::string(shell) == "fish" ? "--no-execute" : "-n";
    CommandOutput checked = HostCommandRunner().run(sw::Command{shell, {syntax, path}});
    EXPECT_TRUE(checked.status) << checked.err;
    for (const auto& c : cases) {
      EXPECT_EQ(complete(shell, path, cwd, c.words), c.want) << ::testing::PrintToString(c.words);
    }
  }
}

}  // namespace
}  // namespace sw::cli
