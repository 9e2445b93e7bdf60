/*
 * Holds the process-wide clock behind an atomic pointer, implements the fake and scaled clocks
 * that can replace it, and turns durations into text. Both substitutes keep now() and sleep() on
 * one time scale: a pause of d moves their time on by about d, however long it really takes.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <thread>

namespace sw {
namespace {

class RealClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};

}  // namespace

Clock& clock() { return *g_clock.load(); }

// Ownership stays with the caller: a clock set here must outlive its use.
Clock* setClock(Clock* c) { return g_clock.exchange(c != nullptr ? c : &g_real); }

TimePoint FakeClock::now() { return start_ + Duration(offsetMs_.load()); }

void FakeClock::sleep(Duration d) {
  offsetMs_ += d.count();
  // Let a poller thread that shares this clock make progress.
  std::this_thread::yield();
}

TimePoint ScaledClock::now() {
  auto real = std::chrono::steady_clock::now() - start_;
  return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * factor_);
}

void ScaledClock::sleep(Duration d) {
  // Dividing in floating point keeps short pauses: 30 ms at factor 60 sleeps 0.5 ms, not 0.
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(static_cast<double>(d.count()) / factor_));
}

Duration FakeClock::slept() const { return Duration(offsetMs_.load()); }

std::string formatDuration(Duration d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // The zero padding keeps the place value: 1050 ms leaves 50, written "050" and trimmed to
    // "05", giving "1.05s".
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

}  // namespace sw
