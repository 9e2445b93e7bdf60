#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace sw::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_secretsMu;
std::vector<std::string> g_secrets;

constexpr size_t kMinSecretLength = 3;

spdlog::logger& logger() {
  // The locking sink: a wait logs from its poller thread while the command's thread logs too.
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("sablewirectl", sink);
    lg->set_pattern("%Y-%m-%dT%H:%M:%S%z %v");
    lg->set_level(spdlog::level::trace);
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO ";
    case Level::Warning: return "WARN ";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "?";
}

}  // namespace

void setLevel(Level level) { g_level = level; }
Level level() { return g_level; }
bool enabled(Level l) { return l >= g_level.load(); }

void addSecret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  std::lock_guard<std::mutex> lock(g_secretsMu);
  if (std::find(g_secrets.begin(), g_secrets.end(), secret) == g_secrets.end()) {
    g_secrets.emplace_back(secret);
    // Longest first so a secret that contains another is replaced whole.
    std::sort(g_secrets.begin(), g_secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

std::string redact(std::string_view text) {
  std::string out(text);
  std::lock_guard<std::mutex> lock(g_secretsMu);
  for (const auto& s : g_secrets) {
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "[REDACTED]");
      pos += 10;
    }
  }
  return out;
}

void write(Level l, std::string_view message) {
  if (!enabled(l)) return;
  logger().info("{} {}", levelName(l), redact(message));
}

}  // namespace sw::log
