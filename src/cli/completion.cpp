/*
 * Turns the command tree into a completion script for bash, zsh or fish, and supplies the
 * completion command that prints it. The tree is first flattened into a list of levels keyed by
 * command path. Each script writer then turns those levels into lookup tables and adds fixed shell
 * code that walks the typed words from one path to the next. The paths tie the parts together, so
 * the tables and the walk must spell them identically. The tree is read when the command runs, so
 * it does not matter whether other commands were added before or after this one.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace sw::cli {
namespace {

// What the scripts know of one command: the words that name its sub-commands and the flags it takes.
struct Level {
  std::string path;  // the command path, "sablewirectl sensor logs"
  // childPath is the level the walk moves to once the word is typed, so it has to equal the path
  // of some level.
  struct Word {
    std::string word, help, childPath;
  };
  std::vector<Word> commands;  // names and aliases
  struct Option {
    std::string name;  // long name without dashes
    char shorthand = 0;
    bool takesValue = false;
    std::string help;
  };
  std::vector<Option> flags;  // its own, its ancestors' persistent ones and help
};

const char* const kHelpCommandHelp = "Help about any command";

// Appends the level of c, then those of its descendants, parents before children. levelsOf relies
// on this order to find the root's level at the front.
void collect(const Command& c, std::vector<Level>& out) {
  Level level;
  level.path = c.path();
  // The parser handles help itself, so no child of the root stands for it and the entry is made by
  // hand. It applies at the root alone, as in dispatch.
  if (c.parent == nullptr) level.commands.push_back({"help", kHelpCommandHelp, c.path() + " help"});
  for (const auto& ch : c.children) {
    level.commands.push_back({ch->name(), ch->shortHelp, ch->path()});
    // An alias carries the path of the command itself, so the walk reaches the same level by
    // either word and needs no tables for aliases.
    for (const auto& a : ch->aliases) level.commands.push_back({a, ch->shortHelp, ch->path()});
  }
  auto addFlag = [&](const Flag& f) {
    // Only String flags consume the next argument. Bool and Count flags take a value solely in the
    // form with an equals sign, so the word after them must still be read as a command.
    level.flags.push_back({f.name, f.shorthand, f.kind == FlagKind::String, f.help});
  };
  for (const auto& f : c.flags) addFlag(f);
  // Same reach as the parser's visibleFlags: persistent flags of every ancestor, not just the
  // direct parent. The two must change together, or the scripts would offer flags the parser
  // refuses.
  for (const Command* p = c.parent; p != nullptr; p = p->parent) {
    for (const auto& f : p->flags) {
      if (f.persistent) addFlag(f);
    }
  }
  // The parser keeps its help flag outside the tree, one per run, so it is missing from c.flags
  // and is added here.
  level.flags.push_back({"help", 'h', false, "help for " + c.name()});
  out.push_back(std::move(level));
  for (const auto& ch : c.children) collect(*ch, out);
}

// Every command of the tree, plus the parser's own `help [command]`, which completes top-level names.
std::vector<Level> levelsOf(const Command& root) {
  std::vector<Level> levels;
  collect(root, levels);
  Level help;
  help.path = root.path() + " help";
  // The copied words keep the paths of the real commands, but the child tables leave this level
  // out. The walk therefore stays here after a topic and goes on offering top-level names. The
  // level has no flags, so the flag tables skip it.
  for (const auto& w : levels.front().commands) {
    if (w.word != "help") help.commands.push_back(w);
  }
  levels.push_back(std::move(help));
  return levels;
}

// A single-quoted word for sh, bash and zsh.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes here, so a quote closes the word, adds an
    // escaped quote and opens the word again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A single-quoted word for fish, where a backslash escapes a quote or another backslash.
std::string fishq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Help texts are shown on one line.
std::string oneLine(std::string_view s) {
  // Without a newline, find gives npos and substr keeps the whole text. A second line would break
  // the zsh tables, which are read back one entry per line.
  std::string out(s.substr(0, s.find('\n')));
  return out;
}

// Lists the long and the short form as separate words with their dashes, because the scripts
// compare a typed word with them as a whole.
std::vector<std::string> flagWords(const Level& l, bool valuesOnly) {
  std::vector<std::string> out;
  for (const auto& f : l.flags) {
    if (valuesOnly && !f.takesValue) continue;
    out.push_back("--" + f.name);
    if (f.shorthand != 0) out.push_back(std::string("-") + f.shorthand);
  }
  return out;
}

// The name also becomes part of the generated shell function names. Every level's path begins with
// it, since the root's path is just its name.
std::string prog(const Command& root) { return root.name(); }

// The path walk every script shares, as shell case statements: sub-command names, the command a word
// names, the flags and the flags that take a value.
std::string shCaseTables(const Command& root, const std::vector<Level>& levels, bool zsh) {
  // Bash gets one line of words separated by spaces, which compgen splits. Zsh gets one word:help
  // entry per line, the form _describe reads, so help texts may contain spaces.
  const std::string p = prog(root);
  std::string out;
  out +=
      fmt::format("# The words that name a command's sub-commands{}.\n__{}_commands() {{\n  case \"$1\" in\n",
                  zsh ? ", with their help" : "", p);
  for (const auto& l : levels) {
    if (l.commands.empty()) continue;
    std::vector<std::string> words;
    for (const auto& w : l.commands) words.push_back(zsh ? shq(w.word + ":" + oneLine(w.help)) : w.word);
    out += fmt::format(
        "    {}) {} {} ;;\n", shq(l.path), zsh ? "print -rl --" : "echo",
        zsh ? fmt::format("{}", fmt::join(words, " ")) : shq(fmt::format("{}", fmt::join(words, " "))));
  }
  out += "  esac\n}\n\n";
  out += fmt::format(
      "# The command that a word names below a command.\n__{}_child() {{\n  case \"$1|$2\" in\n", p);
  for (const auto& l : levels) {
    // The key joins path and word with a bar, quoted so that the shell does not read it as a
    // choice of patterns. Under a root named sablewirectl, the word completion gives the key
    // 'sablewirectl|completion' and prints 'sablewirectl completion'. An unknown pair prints
    // nothing, which the walk takes as no move.
    for (const auto& w : l.commands) {
      if (l.path == p + " help") continue;  // `help` takes names, it does not enter them
      out += fmt::format("    {}) echo {} ;;\n", shq(l.path + "|" + w.word), shq(w.childPath));
    }
  }
  out += "  esac\n}\n\n";
  out += fmt::format("# The flags a command takes{}.\n__{}_flags() {{\n  case \"$1\" in\n",
                     zsh ? ", with their help" : "", p);
  for (const auto& l : levels) {
    std::vector<std::string> words;
    for (const auto& f : l.flags) {
      std::string help = oneLine(f.help);
      if (zsh) {
        words.push_back(shq("--" + f.name + ":" + help));
        if (f.shorthand != 0) words.push_back(shq(std::string("-") + f.shorthand + ":" + help));
      } else {
        words.push_back("--" + f.name);
        if (f.shorthand != 0) words.push_back(std::string("-") + f.shorthand);
      }
    }
    if (words.empty()) continue;
    out += fmt::format(
        "    {}) {} {} ;;\n", shq(l.path), zsh ? "print -rl --" : "echo",
        zsh ? fmt::format("{}", fmt::join(words, " ")) : shq(fmt::format("{}", fmt::join(words, " "))));
  }
  out += "  esac\n}\n\n";
  out += fmt::format("# The flags of a command that take a value.\n__{}_value_flags() {{\n  case \"$1\" in\n",
                     p);
  for (const auto& l : levels) {
    auto words = flagWords(l, true);
    if (words.empty()) continue;
    out += fmt::format("    {}) echo {} ;;\n", shq(l.path), shq(fmt::format("{}", fmt::join(words, " "))));
  }
  out += "  esac\n}\n\n";
  return out;
}

std::string bashScript(const Command& root, const std::vector<Level>& levels) {
  const std::string p = prog(root);
  std::string out = fmt::format(
      "# bash completion for {0}, generated by `{0} completion bash` from its command tree.\n"
      "# Load it with: source <({0} completion bash)\n\n",
      p);
  out += shCaseTables(root, levels, false);
  // In this raw text {0} is the program name and doubled braces come out single. When the previous
  // word is a flag awaiting its value, COMPREPLY stays empty and the default option of complete
  // makes bash offer file names.
  out += fmt::format(R"sh(_{0}() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" cmd={0} word next i
  COMPREPLY=()
  # Walk the words before the cursor to the command they name, stepping over flag values.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${{COMP_WORDS[i]}}"
    if [[ "$word" == -* ]]; then
      if [[ "$word" != *=* && " $(__{0}_value_flags "$cmd") " == *" $word "* ]]; then
        ((i++))
      fi
      continue
    fi
    next="$(__{0}_child "$cmd" "$word")"
    if [[ -n "$next" ]]; then
      cmd="$next"
    fi
  done
  # A flag's value is left to bash's own completion of file names.
  if ((COMP_CWORD > 1)) && [[ " $(__{0}_value_flags "$cmd") " == *" ${{COMP_WORDS[COMP_CWORD - 1]}} "* ]]; then
    return 0
  fi
  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(__{0}_flags "$cmd")" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$(__{0}_commands "$cmd")" -- "$cur")
  fi
  return 0
}}

complete -o default -F _{0} {0}
)sh",
                     p);
  return out;
}

std::string zshScript(const Command& root, const std::vector<Level>& levels) {
  const std::string p = prog(root);
  // The compdef tag has to stay on the very first line, because compinit looks for it there when
  // the script is saved in a directory of fpath.
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}, generated by `{0} completion zsh` from its command tree.\n"
      "# Load it with: source <({0} completion zsh), or save it as _{0} in a directory of $fpath.\n\n",
      p);
  out += shCaseTables(root, levels, true);
  // The walk starts at 2 because zsh arrays count from 1 and the first word is the program. The
  // closing test serves both ways of loading: autoloaded, the file body runs as the completion
  // function itself and must call the newly defined one; sourced, it only registers it.
  out += fmt::format(R"sh(_{0}() {{
  local cmd={0} word next i
  local -a values entries
  # Walk the words before the cursor to the command they name, stepping over flag values.
  for ((i = 2; i < CURRENT; i++)); do
    word=${{words[i]}}
    if [[ $word == -* ]]; then
      values=(${{=$(__{0}_value_flags $cmd)}})
      if [[ $word != *=* ]] && ((${{values[(Ie)$word]}})); then
        ((i++))
      fi
      continue
    fi
    next=$(__{0}_child $cmd $word)
    if [[ -n $next ]]; then
      cmd=$next
    fi
  done
  values=(${{=$(__{0}_value_flags $cmd)}})
  if ((CURRENT > 2)) && ((${{values[(Ie)${{words[CURRENT-1]}}]}})); then
    _files
    return
  fi
  if [[ ${{words[CURRENT]}} == -* ]]; then
    entries=("${{(@f)$(__{0}_flags $cmd)}}")
    _describe -t flags flag entries
  else
    entries=("${{(@f)$(__{0}_commands $cmd)}}")
    if [[ -n ${{entries[1]}} ]]; then
      _describe -t commands command entries
    else
      _files
    fi
  fi
}}

if [[ ${{funcstack[1]}} == _{0} ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)sh",
                     p);
  return out;
}

std::string fishScript(const Command& root, const std::vector<Level>& levels) {
  const std::string p = prog(root);
  std::string out = fmt::format(
      "# fish completion for {0}, generated by `{0} completion fish` from its command tree.\n"
      "# Load it with: {0} completion fish | source\n\n",
      p);
  // Fish has its own syntax for functions and switch, so it cannot share shCaseTables.
  out += fmt::format(
      "# The command that a word names below a command.\nfunction __{}_child --argument-names cmd word\n"
      "    switch \"$cmd|$word\"\n",
      p);
  for (const auto& l : levels) {
    if (l.path == p + " help") continue;
    for (const auto& w : l.commands) {
      out += fmt::format("        case {}\n            echo {}\n", fishq(l.path + "|" + w.word),
                         fishq(w.childPath));
    }
  }
  out += "    end\nend\n\n";
  out += fmt::format(
      "# The flags of a command that take a value.\nfunction __{}_value_flags --argument-names cmd\n"
      "    switch $cmd\n",
      p);
  for (const auto& l : levels) {
    auto words = flagWords(l, true);
    // Given no words, printf would still print an empty line, which fish would read as one empty
    // entry.
    if (words.empty()) continue;
    // One flag per line, because fish splits command output at newlines and not at spaces;
    // contains then sees each flag as its own item.
    out +=
        fmt::format("        case {}\n            printf '%s\\n' {}\n", fishq(l.path), fmt::join(words, " "));
  }
  out += "    end\nend\n\n";
  // The final complete line turns file names off for the whole program; flags that take a value
  // turn them on again below.
  out += fmt::format(R"sh(# The command that the words before the cursor name, stepping over flag values.
function __{0}_command
    set -l cmd {0}
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        if string match -q -- '-*' $word
            if not string match -q -- '*=*' $word; and contains -- $word (__{0}_value_flags $cmd)
                set skip 1
            end
            continue
        end
        set -l next (__{0}_child $cmd $word)
        if test -n "$next"
            set cmd $next
        end
    end
    echo $cmd
end

function __{0}_at --argument-names cmd
    test "$(__{0}_command)" = $cmd
end

complete -c {0} -f
)sh",
                     p);
  for (const auto& l : levels) {
    // Quoted twice: fish evaluates the condition as code, so the path needs inner quotes to stay
    // one argument despite its spaces, and the outer quotes keep the whole condition one argument
    // of complete.
    std::string cond = fishq("__" + p + "_at " + fishq(l.path));
    for (const auto& w : l.commands) {
      out +=
          fmt::format("complete -c {} -n {} -a {} -d {}\n", p, cond, fishq(w.word), fishq(oneLine(w.help)));
    }
    // The condition matches one exact path, so inherited flags are written again for each level
    // that accepts them.
    for (const auto& f : l.flags) {
      std::string line = fmt::format("complete -c {} -n {} -l {}", p, cond, f.name);
      if (f.shorthand != 0) line += fmt::format(" -s {}", f.shorthand);
      // -r makes the flag require a value and -F allows file names for it despite the general -f.
      if (f.takesValue) line += " -r -F";
      out += line + fmt::format(" -d {}\n", fishq(oneLine(f.help)));
    }
  }
  return out;
}

const Command& rootOf(const Command& c) {
  const Command* r = &c;
  while (r->parent != nullptr) r = r->parent;
  return *r;
}

struct ShellHelp {
  const char* shell;
  const char* load;
};

}  // namespace

// The root must have no parent: the help entry and the match between program name and paths depend
// on it. An unknown shell gives an error and no script.
Result<std::string> completionScript(const Command& root, std::string_view shell) {
  std::vector<Level> levels = levelsOf(root);
  if (shell == "bash") return bashScript(root, levels);
  if (shell == "zsh") return zshScript(root, levels);
  if (shell == "fish") return fishScript(root, levels);
  return fail(fmt::format("no completion for shell {}", quote(shell)));
}

// The command has no handler of its own, so running it without a shell name prints its help, and
// an unknown name is refused by the parser.
std::unique_ptr<Command> newCompletionCommand() {
  auto c = std::make_unique<Command>();
  c->use = "completion";
  c->shortHelp = "Generate the completion script for a shell";
  c->longHelp =
      "Generate the script that completes sablewirectl's commands and flags in bash, zsh or fish.\n"
      "See the help of each shell's command for how to load it.";
  // Set without a persistentPreRun, this ends dispatch's climb at this command with nothing to
  // call, so no ancestor's pre-run happens for it or its sub-commands.
  c->hasPreRun = true;  // runs without settings
  const ShellHelp shells[] = {
      {"bash",
       "Load it in the current shell:\n"
       "  source <(sablewirectl completion bash)\n"
       "\n"
       "Load it in every new shell:\n"
       "  sablewirectl completion bash > /etc/bash_completion.d/sablewirectl"},
      {"zsh",
       "Completion must be on in zsh (autoload -U compinit; compinit).\n"
       "\n"
       "Load it in the current shell:\n"
       "  source <(sablewirectl completion zsh)\n"
       "\n"
       "Load it in every new shell:\n"
       "  sablewirectl completion zsh > \"${fpath[1]}/_sablewirectl\""},
      {"fish",
       "Load it in the current shell:\n"
       "  sablewirectl completion fish | source\n"
       "\n"
       "Load it in every new shell:\n"
       "  sablewirectl completion fish > ~/.config/fish/completions/sablewirectl.fish"},
  };
  for (const auto& s : shells) {
    auto sub = std::make_unique<Command>();
    sub->use = s.shell;
    sub->shortHelp = fmt::format("Generate the completion script for {}", s.shell);
    sub->longHelp = fmt::format("Generate the completion script for {}.\n\n{}", s.shell, s.load);
    // A stray argument is refused before the handler runs, so no script is printed.
    sub->exactArgs = 0;
    // The handler outlives this function and its array, so it captures its own copy of the name.
    std::string shell = s.shell;
    sub->run = [shell](Command& cmd, const std::vector<std::string>&) {
      // The handler receives just its own command, so it climbs to the root to describe the whole
      // tree.
      auto script = completionScript(rootOf(cmd), shell);
      if (!script) return 1;
      std::fputs(script->c_str(), stdout);
      return 0;
    };
    // add stores a parent pointer to the Command on the heap, which stays valid when the owning
    // pointer is returned and moved.
    c->add(std::move(sub));
  }
  return c;
}

}  // namespace sw::cli
