#include "cli/command_tree.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"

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

Flag g_help{"help", 'h', FlagKind::Bool, "false", "", false, "false"};

Flag* byName(Command& c, const std::string& n) {
  if (n == "help") return &g_help;
  for (Flag* f : visibleFlags(c)) {
    if (f->name == n) return f;
  }
  return nullptr;
}

Flag* byShort(Command& c, char s) {
  if (s == 'h') return &g_help;
  for (Flag* f : visibleFlags(c)) {
    if (f->shorthand == s) return f;
  }
  return nullptr;
}

Command* childNamed(Command& c, const std::string& n) {
  for (auto& ch : c.children) {
    if (ch->name() == n || std::find(ch->aliases.begin(), ch->aliases.end(), n) != ch->aliases.end()) {
      return ch.get();
    }
  }
  return nullptr;
}

bool takesValue(Command& c, const std::string& token) {
  if (token.rfind("--", 0) == 0) {
    if (token.find('=') != std::string::npos) return false;
    Flag* f = byName(c, token.substr(2));
    return f != nullptr && f->kind == FlagKind::String;
  }
  if (token.size() == 2) {
    Flag* f = byShort(c, token[1]);
    return f != nullptr && f->kind == FlagKind::String;
  }
  return false;
}

Status setBool(Flag& f, const std::string& v, const std::string& shown) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  auto in = [&](const char* const* set) { return std::any_of(set, set + 6, [&](const char* x) { return v == x; }); };
  if (in(yes)) {
    f.value = "true";
  } else if (in(no)) {
    f.value = "false";
  } else {
    return fail(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax", quote(v),
                            quote(shown), quote(v)));
  }
  f.changed = true;
  return {};
}

std::string shownName(const Flag& f) {
  return f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

Status setFlag(Flag& f, const std::string* value) {
  if (f.kind == FlagKind::Count) {
    f.count = value != nullptr ? std::max(0, std::atoi(value->c_str())) : f.count + 1;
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
Result<std::vector<std::string>> parseFlags(Command& c, const std::vector<std::string>& args) {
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
      Flag* f = byName(c, n);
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
        Flag* f = byShort(c, a[k]);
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

}  // namespace

int execute(Command& root, const std::vector<std::string>& args) {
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
      if (takesValue(*cmd, a) && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (Command* child = childNamed(*cmd, a)) {
      cmd = child;
      continue;
    }
    // The parser's own help command: `help [command...]`.
    if (cmd == &root && a == "help") {
      Command* target = &root;
      for (size_t k = i + 1; k < args.size(); ++k) {
        Command* child = childNamed(*target, args[k]);
        if (child == nullptr) {
          std::fprintf(stdout, "Unknown help topic [%s]\n%s\n", fmt::format("{}", quote(args[k])).c_str(),
                       usageText(*target).c_str());
          return 0;
        }
        target = child;
      }
      std::fputs(helpText(*target).c_str(), stdout);
      return 0;
    }
    searching = false;
    rest.push_back(a);
  }

  auto positional = parseFlags(*cmd, rest);
  if (!positional) return parserError(*cmd, positional.error().message());
  if (g_help.value == "true") {
    std::fputs(helpText(*cmd).c_str(), stdout);
    return 0;
  }
  if (!cmd->children.empty() && !positional->empty()) {
    return parserError(*cmd, fmt::format("unknown command {} for {}", quote(positional->front()), quote(cmd->path())));
  }
  if (!cmd->run) {
    std::fputs(helpText(*cmd).c_str(), stdout);
    return 0;
  }
  if (cmd->exactArgs >= 0 && static_cast<int>(positional->size()) != cmd->exactArgs) {
    return parserError(*cmd, fmt::format("accepts {} arg(s), received {}", cmd->exactArgs, positional->size()));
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
      return parserError(*cmd, fmt::format("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                                           fmt::join(group, " "), fmt::join(set, " ")));
    }
  }
  return cmd->run(*cmd, *positional);
}

}  // namespace sw::cli
