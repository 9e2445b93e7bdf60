/*
 * Copies the text to the output in one left-to-right pass, swapping each action for its field's
 * value. Values are appended without being scanned, so braces inside them are not expanded.
 */
#include "base/text_template.h"

namespace sw {

Result<std::string> renderTemplate(std::string_view name, std::string_view text, const TemplateFields& fields) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    // Brings `line` up to the opening braces, so an error names the line where the action starts.
    for (size_t k = i; k < open; ++k) line += text[k] == '\n';
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return fail(fmt::format("template: {}:{}: unclosed action", name, line));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    // A lone '.' or an empty action stops here, so the field name below has at least one
    // character.
    if (action.size() < 2 || action.front() != '.') {
      return fail(fmt::format("template: {}:{}: unsupported action {}", name, line, quote(action)));
    }
    std::string field(action.substr(1));
    auto it = fields.find(field);
    if (it == fields.end()) {
      return fail(fmt::format("template: {}:{}: can't evaluate field {}", name, line, field));
    }
    out += it->second;
    i = close + 2;
  }
  return out;
}

}  // namespace sw
