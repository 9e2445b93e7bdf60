/*
 * Shows a long wait on standard error, either as one terminal line redrawn in place or as an
 * occasional log line. installProgress picks the mode and registers the display as the progress
 * sink; in line mode it is also the logger's overlay, so around can take the line away, let a log
 * line through and put it back. One mutex guards shown_ and nextLog_, and the periodic mode
 * releases it before logging.
 */
#include "cli/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace sw::cli {
namespace {

constexpr const char* kClearLine = "\r\x1b[K";

int64_t seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

int terminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// At most `columns` characters: a line that wraps could not be cleared with one carriage return.
std::string fitted(const std::string& text, int columns) {
  // With 80 columns a text of 79 characters passes whole; a longer one keeps its first 79 and gets
  // the ellipsis as the 80th.
  size_t i = 0;
  int used = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t n = utf8::decode(text, i, cp);
    // A decode length of 0 counts as one byte, so the loop still moves forward.
    if (n == 0) n = 1;
    if (used + 1 >= columns) return text.substr(0, i) + "…";
    i += n;
    ++used;
  }
  return text;
}

void put(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string progressText(const progress::State& st) {
  std::string text =
      fmt::format("waiting for {} ({}s of {}s)", st.what, seconds(st.elapsed), seconds(st.limit));
  if (!st.reasons.empty()) text += ": " + st.reasons;
  return text;
}

bool wantProgressLine(bool noProgress, int verbosity, const char* noColor, const char* term,
                      bool isTerminal) {
  // Counts 1 and 2 are the ones startUp turns into debug and trace logging.
  if (noProgress || verbosity == 1 || verbosity == 2 || !isTerminal) return false;
  if (noColor != nullptr && *noColor != '\0') return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void ProgressDisplay::update(const progress::State& st) {
  std::string text = progressText(st);
  if (mode_ == Mode::Periodic) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An update at 65s moves nextLog_ from 30s past 60s to 90s, so marks that were jumped over
      // give one log line, not two.
      if (st.elapsed < nextLog_) return;
      while (nextLog_ <= st.elapsed) nextLog_ += kLogEvery;
    }
    log::info("still {}", text);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string line = fitted(text, terminalColumns());
  if (line == shown_) return;
  shown_ = std::move(line);
  draw();
}

void ProgressDisplay::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  nextLog_ = kLogEvery;
  // Must come before the clear: erase does nothing once shown_ is empty.
  erase();
  shown_.clear();
}

void ProgressDisplay::around(const std::function<void()>& writeLine) {
  std::lock_guard<std::mutex> lock(mu_);
  erase();
  // Runs with mu_ held, which is not recursive, so writeLine must not call back into this display.
  writeLine();
  draw();
}

void ProgressDisplay::erase() {
  if (!shown_.empty()) put(kClearLine);
}

void ProgressDisplay::draw() {
  if (!shown_.empty()) put(kClearLine + shown_);
}

void installProgress(bool noProgress, int verbosity) {
  bool line = wantProgressLine(noProgress, verbosity, std::getenv("NO_COLOR"), std::getenv("TERM"),
                               ::isatty(STDERR_FILENO) == 1);
  // Static because the sink and the overlay are given its address for later use; the first call
  // fixes the mode.
  static ProgressDisplay display(line ? ProgressDisplay::Mode::Line : ProgressDisplay::Mode::Periodic);
  progress::setSink(&display);
  if (line) log::setOverlay(&display);
}

}  // namespace sw::cli
