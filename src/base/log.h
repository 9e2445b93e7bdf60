// The levelled logger on standard error, with secrets redacted before anything is written.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sw::log {

enum class Level { Trace = 0, Debug, Info, Warning, Error, Fatal };

void setLevel(Level level);
Level level();
bool enabled(Level level);

// Every later log line has `secret` replaced by "[REDACTED]" wherever it stands as a whole token (not
// glued to letters, digits or '_' on a side where it begins or ends with one), also in its JSON-escaped
// and percent-encoded forms. Empty and very short texts are ignored (replacing a one-letter password
// would garble every line).
void addSecret(std::string_view secret);
std::string redact(std::string_view text);
// The same rule over the given secrets instead of the registered ones.
std::string redactWith(std::string_view text, const std::vector<std::string>& secrets);

void write(Level level, std::string_view message);

// Something kept on the terminal below the log (a progress line): every log line is written through
// `around`, which clears it first and may draw it again after.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void around(const std::function<void()>& writeLine) = 0;
};
// nullptr (the default): log lines are written as they are. Returns the previous one.
Overlay* setOverlay(Overlay* overlay);

template <class... A>
void logf(Level l, fmt::format_string<A...> f, A&&... a) {
  if (enabled(l)) write(l, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(fmt::format_string<A...> f, A&&... a) {
  logf(Level::Trace, f, std::forward<A>(a)...);
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  logf(Level::Debug, f, std::forward<A>(a)...);
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  logf(Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  logf(Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  logf(Level::Error, f, std::forward<A>(a)...);
}
// Only logs; ending the process is the command handler's job.
template <class... A>
void fatal(fmt::format_string<A...> f, A&&... a) {
  logf(Level::Fatal, f, std::forward<A>(a)...);
}

}  // namespace sw::log
