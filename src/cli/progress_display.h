// How the progress of long waits reaches the operator: one line that updates in place on a terminal, or
// an info line now and then everywhere else.
#pragma once

#include <mutex>
#include <string>

#include "base/log.h"
#include "base/progress.h"

namespace sw::cli {

// "waiting for WHAT (12s of 600s): REASONS"; the reasons part only when there are some.
std::string progressText(const progress::State& state);

// A terminal line only where it can be redrawn and nobody asked for plain output: standard error is a
// terminal that is not "dumb", NO_COLOR is unset or empty, no -v was given and no --no-progress.
bool wantProgressLine(bool noProgress, int verbosity, const char* noColor, const char* term, bool isTerminal);

class ProgressDisplay : public progress::Sink, public log::Overlay {
 public:
  enum class Mode { Line, Periodic };
  // How often the periodic mode logs a wait that goes on.
  static constexpr Duration kLogEvery{30000};

  explicit ProgressDisplay(Mode mode) : mode_(mode) {}
  void update(const progress::State& state) override;
  void finish() override;
  void around(const std::function<void()>& writeLine) override;

 private:
  void erase();  // with mu_ held
  void draw();   // with mu_ held

  Mode mode_;
  std::mutex mu_;
  std::string shown_;  // the line on the terminal now; empty when none
  Duration nextLog_ = kLogEvery;
};

// Installs the display chosen by `wantProgressLine` for the rest of the process.
void installProgress(bool noProgress, int verbosity);

}  // namespace sw::cli
