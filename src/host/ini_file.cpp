/*
 * Reads flat key=value text into a map, line by line, and stops at the first malformed line with
 * its number. Section headers count as malformed.
 */
#include "host/ini_file.h"

namespace sw {
namespace {

// The carriage return is in the set, so files with CRLF line ends parse the same.
std::string_view trimBlanks(std::string_view s) {
  const char* ws = " \t\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Removes one matching pair of quotes and handles no escapes. The size test keeps a lone quote
// character as it is.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

Result<IniValues> parseIni(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte-order mark
  IniValues out;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so error messages give the line's real
    // position.
    ++lineNo;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      return fail(fmt::format("line {}: unexpected section header: {}", lineNo, line));
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(fmt::format("line {}: key-value delimiter not found: {}", lineNo, line));
    }
    std::string_view key = trimBlanks(line.substr(0, eq));
    if (key.empty()) return fail(fmt::format("line {}: empty key name", lineNo));
    // Splitting at the first '=' keeps later ones in the value: url="a=b" gives a=b. A repeated
    // key takes its last value.
    out[std::string(key)] = std::string(unquote(trimBlanks(line.substr(eq + 1))));
  }
  return out;
}

}  // namespace sw
