/*
 * Turns the command tree into roff, appending section after section to one string. manPage writes
 * the fixed sections and the root's flags, then commandSection visits the commands depth first.
 * Names and help texts from the tree go through roff, directly or by way of body and flagItem,
 * while literals that carry markup are escaped by hand and must not pass through it again.
 */
#include "cli/man_page.h"

#include <fmt/format.h>

namespace sw::cli {
namespace {

// Text safe for roff: backslashes escaped, and a line that starts with '.' or '\'' not read as a request.
std::string roff(const std::string& text) {
  // As an example, ".a\b-c" becomes "\&.a\eb\-c": the \& prints nothing but keeps the dot from
  // coming first on the line.
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be typeset as a different character, which would spoil option names
      // copied from the page.
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// A paragraph per blank-line-separated block; lines that start with blanks or '-' stay lines of their own.
std::string body(const std::string& text) {
  std::string out;
  size_t pos = 0;
  bool listItem = false;  // the line before was an item of a list
  // The <= gives an empty text, or one ending in a newline, a last empty line and so a closing
  // .PP. Otherwise end is the size and pos steps past it, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.empty()) {
      out += ".PP\n";
    } else {
      bool item = line[0] == '-' || line[0] == ' ';
      // Filled text would run these lines together. The line after an item needs a break too:
      // "Intro", "- a", "End" gets one before "- a" and one before "End".
      if (item || listItem) out += ".br\n";
      out += roff(line) + "\n";
      listItem = item;
    }
    pos = end + 1;
  }
  return out;
}

// After .TP the first line is the tag and the next the indented help, so the two must stay on
// separate lines.
std::string flagItem(const Flag& f) {
  std::string head = f.shorthand != 0
                         ? fmt::format("\\fB\\-{}\\fR, \\fB\\-\\-{}\\fR", f.shorthand, roff(f.name))
                         : fmt::format("\\fB\\-\\-{}\\fR", roff(f.name));
  if (f.kind == FlagKind::String) head += " \\fIstring\\fR";
  std::string help = f.help;
  if (f.kind == FlagKind::String && !f.defaultValue.empty())
    help += fmt::format(" (default \"{}\")", f.defaultValue);
  if (f.kind == FlagKind::Count) help += " Repeatable.";
  return fmt::format(".TP\n{}\n{}\n", head, roff(help));
}

void commandSection(const Command& c, std::string& out) {
  // The root gets no section of its own, since manPage has already written its description and
  // flags; it only leads on to its children.
  if (c.parent != nullptr) {
    std::string use = c.parent->path() + " " + c.use;
    out += fmt::format(".SS \"{}\"\n", roff(use));
    if (!c.aliases.empty())
      out += fmt::format("Alias: \\fB{}\\fR.\n.PP\n", roff(fmt::format("{}", fmt::join(c.aliases, ", "))));
    out += body(c.longHelp.empty() ? c.shortHelp : c.longHelp);
    bool any = false;
    for (const auto& f : c.flags) {
      // Opened by the first flag only, so a command without flags shows no empty list and .RS
      // stays paired with .RE.
      if (!any) out += ".PP\nFlags:\n.RS\n";
      any = true;
      out += flagItem(f);
    }
    if (any) out += ".RE\n";
  }
  for (const auto& ch : c.children) commandSection(*ch, out);
}

}  // namespace

std::string manPage(const Command& root, const std::string& version, const std::string& date) {
  std::string out;
  out += fmt::format(".TH SABLEWIRECTL 1 \"{}\" \"sablewirectl {}\" \"User Commands\"\n", roff(date),
                     roff(version));
  out += ".SH NAME\nsablewirectl \\- " + roff(root.shortHelp) + "\n";
  out += ".SH SYNOPSIS\n.B sablewirectl\n[\\fIcommand\\fR] [\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n" + body(root.longHelp);
  out +=
      ".PP\nRun as root on the host that carries the Sensor. Results go to standard output, progress and "
      "diagnostics to standard error.\n";
  out += ".SH GLOBAL FLAGS\n";
  for (const auto& f : root.flags) {
    if (f.persistent) out += flagItem(f);
  }
  // Written by hand, just as usageText makes its own help entry.
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nHelp for any command.\n";
  for (const auto& f : root.flags) {
    if (!f.persistent) out += flagItem(f);
  }
  out += ".SH COMMANDS\n";
  commandSection(root, out);
  out +=
      ".SH EXIT STATUS\n"
      "0 when the command completed; 1 on any failure. \\fBpreflight\\fR exits with 1 when a check fails.\n"
      ".SH ENVIRONMENT\n"
      "Every settings key can be overridden by an environment variable named as the key in upper case, dots "
      "kept (for example \\fBSENSOR.API.PASSWORD\\fR).\n"
      ".B KUBECONFIG\n"
      "names the cluster's kubeconfig for the commands that reach the cluster.\n"
      ".SH FILES\n"
      ".TP\n.I /etc/sablewire/sablewirectl.yaml\nThe settings file.\n"
      ".TP\n.I /opt/sablewire/images.tar.zst\nThe Sensor's offline image archive, used when "
      "\\fB\\-\\-archive\\fR "
      "is not given.\n"
      ".TP\n.I /opt/sablewire/k3s\\-airgap\\-images.tar.zst\nK3s' own images for an offline install.\n"
      ".TP\n.I /opt/sablewire/rke2\\-images\\-core.tar.zst\\fR, "
      "\\fI/opt/sablewire/rke2\\-images\\-canal.tar.zst\n"
      "RKE2's own images for an offline install.\n"
      ".SH SEE ALSO\n"
      "The operator's manual in the project's README and the settings reference in docs/settings.md.\n";
  return out;
}

}  // namespace sw::cli
