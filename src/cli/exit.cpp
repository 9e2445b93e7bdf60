/*
 * Ends a failed command with status 1: checkError redacts and prints the text itself, while fatal
 * logs it and then adds a hint if one matches.
 */
#include <cstdio>

#include "base/log.h"
#include "cli/handlers.h"
#include "cli/hints.h"

namespace sw::cli {

int checkError(const Error& e) {
  std::string text = log::redact(e.message());
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

int fatal(const Error& e) { return fatal(e.message()); }

int fatal(const std::string& text) {
  log::write(log::Level::Fatal, text);
  logHint(text);
  return 1;
}

}  // namespace sw::cli
