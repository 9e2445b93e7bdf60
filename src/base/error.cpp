/*
 * Builds chains of errors and quotes text for messages. A wrapper has no code of its own, so
 * code() walks from the outermost error inwards until it meets one that is not zero.
 */
#include "base/error.h"

#include <cerrno>

namespace sw {

Error::Error(std::string text, Error cause)
    : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

bool Error::isNotFound() const { return code() == ENOENT; }

Error wrap(std::string_view phrase, const Error& cause) {
  // A wrapper starts out non-fatal, so wrapping a fatal error would lose its mark.
  if (cause.fatal()) return cause;
  return Error(fmt::format("{}: {}", phrase, cause.message()), cause);
}

Error wrapText(std::string text, const Error& cause) {
  if (cause.fatal()) return cause;
  return Error(std::move(text), cause);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes keep UTF-8 text, 0x80 and up, out of the control range below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace sw
