/*
 * Builds a command's help from its node in the command tree: helpText puts the long text, or the
 * short one if that is empty, above usageText, which looks down to the children for the command
 * list and up through the parents for the inherited flags. Both flag lists go through flagBlock,
 * which measures the whole list before it formats a line, so the help column lines up within each
 * block.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cli/command_tree.h"

namespace sw::cli {
namespace {

std::string flagLine(const Flag& f, size_t width) {
  std::string left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name) : fmt::format("      --{}", f.name);
  if (f.kind == FlagKind::String) left += " string";
  if (f.kind == FlagKind::Count) left += " count";
  std::string help = f.help;
  if (f.kind == FlagKind::String && !f.defaultValue.empty()) help += fmt::format(" (default \"{}\")", f.defaultValue);
  return fmt::format("{:<{}}   {}\n", left, width, help);
}

// Has to agree with flagLine: either prefix takes 8 characters, " string" 7 and " count" 6. A
// string flag named config thus needs 8 + 6 + 7 = 21.
size_t leftWidth(const std::vector<const Flag*>& flags) {
  size_t w = 0;
  for (const Flag* f : flags) {
    size_t n = 6 + f->name.size() + 2;
    if (f->kind == FlagKind::String) n += 7;
    if (f->kind == FlagKind::Count) n += 6;
    w = std::max(w, n);
  }
  return w;
}

std::string flagBlock(const std::vector<const Flag*>& flags) {
  size_t w = leftWidth(flags);
  std::string out;
  for (const Flag* f : flags) out += flagLine(*f, w);
  return out;
}

}  // namespace

std::string usageText(const Command& c) {
  std::string out = "Usage:\n";
  if (c.run) {
    std::string useLine = c.parent != nullptr ? c.parent->path() + " " + c.use : c.use;
    out += fmt::format("  {} [flags]\n", useLine);
  }
  if (!c.children.empty()) out += fmt::format("  {} [command]\n", c.path());
  if (!c.aliases.empty()) out += fmt::format("\nAliases:\n  {}, {}\n", c.name(), fmt::join(c.aliases, ", "));
  if (!c.children.empty()) {
    out += "\nAvailable Commands:\n";
    // 4 is the length of "help", the extra entry listed for the root.
    size_t w = 4;
    for (const auto& ch : c.children) w = std::max(w, ch->name().size());
    if (c.parent == nullptr) out += fmt::format("  {:<{}} {}\n", "help", w + 1, "Help about any command");
    for (const auto& ch : c.children) out += fmt::format("  {:<{}} {}\n", ch->name(), w + 1, ch->shortHelp);
  }
  std::vector<const Flag*> local;
  for (const auto& f : c.flags) local.push_back(&f);
  // Lives in this stack frame; the list only borrows its address, so the text must be built before
  // returning.
  Flag help{"help", 'h', FlagKind::Bool, "", "help for " + c.name()};
  local.insert(local.begin(), &help);
  out += "\nFlags:\n" + flagBlock(local);
  std::vector<const Flag*> inherited;
  // Nearest ancestor first; a parent's flag that isn't persistent is left out.
  for (const Command* p = c.parent; p != nullptr; p = p->parent) {
    for (const auto& f : p->flags) {
      if (f.persistent) inherited.push_back(&f);
    }
  }
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagBlock(inherited);
  if (!c.children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", c.path());
  }
  return out;
}

std::string helpText(const Command& c) {
  std::string text = c.longHelp.empty() ? c.shortHelp : c.longHelp;
  return text + "\n\n" + usageText(c);
}

}  // namespace sw::cli
