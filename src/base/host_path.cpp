/*
 * Refuses a path at its first unacceptable byte and names that byte's kind in the error: refusal
 * classifies the byte, validateHostPath builds the message.
 */
#include "base/host_path.h"

namespace sw {
namespace {

// Null means the byte is accepted. Taking it unsigned keeps UTF-8 bytes, 0x80 and up, out of the
// `c < 0x20` test.
const char* refusal(unsigned char c) {
  switch (c) {
    case '"':
    case '\'':
      return "a quote";
    case '`':
      return "a backquote";
    case '$':
      return "a dollar sign";
    case '%':
      return "a percent sign";
    case '\\':
      return "a backslash";
    case ' ':
    case '\t':
      return "whitespace";
    case '\n':
    case '\r':
      return "a line break";
    default:
      return c < 0x20 || c == 0x7f ? "a control character" : nullptr;
  }
}

}  // namespace

Status validateHostPath(std::string_view name, std::string_view value) {
  auto refuse = [&](std::string_view reason) {
    return fail(fmt::format("invalid {} {}: {}", name, quote(value), reason));
  };
  if (value.empty() || value.front() != '/') return refuse("not an absolute path");
  for (unsigned char c : value) {
    if (const char* what = refusal(c)) return refuse(fmt::format("it holds {}", what));
  }
  return {};
}

}  // namespace sw
