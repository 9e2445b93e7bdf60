#include "cli/command_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"

namespace sw::cli {

std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::path() const { return parent != nullptr ? parent->path() + " " + name() : name(); }

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return *children.back();
}

Flag& Command::addFlag(Flag f) {
  f.value = f.defaultValue;
  flags.push_back(std::move(f));
  return flags.back();
}

Flag* Command::findFlag(const std::string& n) {
  for (auto& f : flags) {
    if (f.name == n) return &f;
  }
  for (Command* p = parent; p != nullptr; p = p->parent) {
    for (auto& f : p->flags) {
      if (f.persistent && f.name == n) return &f;
    }
  }
  return nullptr;
}

const Flag* Command::findFlag(const std::string& n) const { return const_cast<Command*>(this)->findFlag(n); }

std::string Command::str(const std::string& n) const {
  const Flag* f = findFlag(n);
  return f != nullptr ? f->value : "";
}

bool Command::boolean(const std::string& n) const {
  const Flag* f = findFlag(n);
  return f != nullptr && f->value == "true";
}

int Command::counted(const std::string& n) const {
  const Flag* f = findFlag(n);
  return f != nullptr ? f->count : 0;
}

namespace {

// The flags a command accepts: its own, the persistent ones of its ancestors, and help.
std::vector<Flag*> visibleFlags(Command& c) {
  std::vector<Flag*> out;
  for (auto& f : c.flags) out.push_back(&f);
  for (Command* p = c.parent; p != nullptr; p = p->parent) {
    for (auto& f : p->flags) {
      if (f.persistent) out.push_back(&f);
    }
  }
  return out;
}

// One run's view of the flags: the command's own and inherited ones, plus the help flag of this run (kept
// per run, so that one run's --help cannot leak into the next in the same process).
struct FlagSet {
  Command& cmd;
  Flag& help;

  Flag* byName(const std::string& n) const {
    if (n == "help") return &help;
    for (Flag* f : visibleFlags(cmd)) {
      if (f->name == n) return f;
    }
    return nullptr;
  }

  Flag* byShort(char s) const {
    if (s == 'h') return &help;
    for (Flag* f : visibleFlags(cmd)) {
      if (f->shorthand == s) return f;
    }
    return nullptr;
  }
};

Command* childNamed(Command& c, const std::string& n) {
  for (auto& ch : c.children) {
    if (ch->name() == n || std::find(ch->aliases.begin(), ch->aliases.end(), n) != ch->aliases.end()) {
      return ch.get();
    }
  }
  return nullptr;
}

// Whether the next argument is this flag token's value, so that a value that happens to name a command
// (`-f put get`, `-vf put get`) is not taken for one.
bool takesValue(const FlagSet& fs, const std::string& token) {
  if (token.rfind("--", 0) == 0) {
    if (token.find('=') != std::string::npos) return false;
    Flag* f = fs.byName(token.substr(2));
    return f != nullptr && f->kind == FlagKind::String;
  }
  // A group of shorthands: the first string flag takes the rest of the group, or the next argument when
  // it ends the group.
  for (size_t k = 1; k < token.size(); ++k) {
    Flag* f = fs.byShort(token[k]);
    if (f == nullptr || (k + 1 < token.size() && token[k + 1] == '=')) return false;
    if (f->kind == FlagKind::String) return k + 1 == token.size();
  }
  return false;
}

Status setBool(Flag& f, const std::string& v, const std::string& shown) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  auto in = [&](const char* const* set) {
    return std::any_of(set, set + 6, [&](const char* x) { return v == x; });
  };
  if (in(yes)) {
    f.value = "true";
  } else if (in(no)) {
    f.value = "false";
  } else {
    return fail(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                            quote(v), quote(shown), quote(v)));
  }
  f.changed = true;
  return {};
}

std::string shownName(const Flag& f) {
  return f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

// A count given a value (`--verbose=2`) takes that number; anything but a decimal integer is refused.
Status setCount(Flag& f, const std::string& v) {
  int n = 0;
  const char* first = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    return fail(fmt::format(
        "invalid argument {} for {} flag: strconv.ParseInt: parsing {}: {}", quote(v), quote(shownName(f)),
        quote(v), r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  f.count = n;
  f.value = std::to_string(n);
  f.changed = true;
  return {};
}

Status setFlag(Flag& f, const std::string* value) {
  if (f.kind == FlagKind::Count) {
    if (value != nullptr) return setCount(f, *value);
    f.count += 1;
    f.value = std::to_string(f.count);
    f.changed = true;
    return {};
  }
  if (f.kind == FlagKind::Bool) return setBool(f, value != nullptr ? *value : "true", shownName(f));
  f.value = *value;
  f.changed = true;
  return {};
}

// Parses the flags among `args`; what is left are the positional arguments.
Result<std::vector<std::string>> parseFlags(const FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.rfind("--", 0) == 0) {
      std::string n = a.substr(2);
      std::string val;
      bool hasVal = false;
      if (auto eq = n.find('='); eq != std::string::npos) {
        val = n.substr(eq + 1);
        n = n.substr(0, eq);
        hasVal = true;
      }
      Flag* f = fs.byName(n);
      if (f == nullptr) return fail(fmt::format("unknown flag: --{}", n));
      if (f->kind == FlagKind::String && !hasVal) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: --{}", n));
        val = args[++i];
        hasVal = true;
      }
      if (auto st = setFlag(*f, hasVal ? &val : nullptr); !st) return fail(st.error());
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        Flag* f = fs.byShort(a[k]);
        if (f == nullptr) return fail(fmt::format("unknown shorthand flag: '{}' in {}", a[k], a));
        if (k + 1 < a.size() && a[k + 1] == '=') {
          std::string val = a.substr(k + 2);
          if (auto st = setFlag(*f, &val); !st) return fail(st.error());
          break;
        }
        if (f->kind == FlagKind::String) {
          std::string val;
          if (k + 1 < a.size()) {
            val = a.substr(k + 1);
          } else if (i + 1 < args.size()) {
            val = args[++i];
          } else {
            return fail(fmt::format("flag needs an argument: '{}' in {}", a[k], a));
          }
          if (auto st = setFlag(*f, &val); !st) return fail(st.error());
          break;
        }
        if (auto st = setFlag(*f, nullptr); !st) return fail(st.error());
      }
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

int parserError(const Command& c, const std::string& message) {
  std::fprintf(stderr, "Error: %s\n%s\n", message.c_str(), usageText(c).c_str());
  return 1;
}

// A list of words as the parser quotes it in messages: [`a` `b`].
std::string wordList(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const auto& w : words) {
    bool plain = std::none_of(w.begin(), w.end(),
                              [](char c) { return c == '`' || static_cast<unsigned char>(c) < 0x20; });
    quoted.push_back(plain ? "`" + w + "`" : quote(w));
  }
  return fmt::format("[{}]", fmt::join(quoted, " "));
}

// `help [command...]`: the named command's help on standard output. Words that start with '-' are the help
// command's own flags (with their values), not topics. An unknown topic is reported on standard error
// with the root's usage, and is not a failure.
int runHelp(Command& root, const std::vector<std::string>& words) {
  Flag help{"help", 'h', FlagKind::Bool};
  std::vector<std::string> topic;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "--") {
      topic.insert(topic.end(), words.begin() + static_cast<long>(k) + 1, words.end());
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      if (takesValue(FlagSet{root, help}, w)) ++k;
      continue;
    }
    topic.push_back(w);
  }
  Command* target = &root;
  for (const auto& w : topic) {
    target = childNamed(*target, w);
    if (target == nullptr) {
      std::fprintf(stderr, "Unknown help topic %s\n%s\n", wordList(topic).c_str(), usageText(root).c_str());
      return 0;
    }
  }
  std::fputs(helpText(*target).c_str(), stdout);
  return 0;
}

int dispatch(Command& root, const std::vector<std::string>& args) {
  Flag help{"help", 'h', FlagKind::Bool, "false", "", false, "false"};
  // Find the command: walk the leading words that name sub-commands, skipping flags and their values.
  Command* cmd = &root;
  std::vector<std::string> rest;
  bool searching = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!searching) {
      rest.push_back(a);
      continue;
    }
    if (a == "--") {
      searching = false;
      rest.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      if (takesValue(FlagSet{*cmd, help}, a) && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (Command* child = childNamed(*cmd, a)) {
      cmd = child;
      continue;
    }
    // The parser's own help command.
    if (cmd == &root && a == "help")
      return runHelp(root, std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
    searching = false;
    rest.push_back(a);
  }

  auto positional = parseFlags(FlagSet{*cmd, help}, rest);
  if (!positional) return parserError(*cmd, positional.error().message());
  if (help.value == "true") {
    std::fputs(helpText(*cmd).c_str(), stdout);
    return 0;
  }
  if (!cmd->children.empty() && !positional->empty()) {
    return parserError(
        *cmd, fmt::format("unknown command {} for {}", quote(positional->front()), quote(cmd->path())));
  }
  if (!cmd->run) {
    std::fputs(helpText(*cmd).c_str(), stdout);
    return 0;
  }
  if (cmd->exactArgs >= 0 && static_cast<int>(positional->size()) != cmd->exactArgs) {
    return parserError(*cmd,
                       fmt::format("accepts {} arg(s), received {}", cmd->exactArgs, positional->size()));
  }
  for (Command* p = cmd; p != nullptr; p = p->parent) {
    if (!p->hasPreRun) continue;
    if (p->persistentPreRun) {
      if (int rc = p->persistentPreRun(*cmd); rc != 0) return rc;
    }
    break;
  }
  for (const auto& group : cmd->exclusiveGroups) {
    std::vector<std::string> set;
    for (const auto& n : group) {
      const Flag* f = cmd->findFlag(n);
      if (f != nullptr && f->changed) set.push_back(n);
    }
    if (set.size() > 1) {
      return parserError(
          *cmd,
          fmt::format("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                      fmt::join(group, " "), fmt::join(set, " ")));
    }
  }
  return cmd->run(*cmd, *positional);
}

}  // namespace

int execute(Command& root, const std::vector<std::string>& args) {
  // Libraries return errors, but an exception that escapes one anyway (a throwing library call missed
  // somewhere) ends the run as every other failure does: a fatal line and status 1, not an abort.
  try {
    return dispatch(root, args);
  } catch (const std::exception& e) {
    log::write(log::Level::Fatal, printable(fmt::format("internal error: {}", e.what())));
  } catch (...) {
    log::write(log::Level::Fatal, "internal error: unknown exception");
  }
  return 1;
}

}  // namespace sw::cli
