#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_text.h"
#include "base/log_testing.h"

namespace sw::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::atomic<Overlay*> g_overlay{nullptr};
std::mutex g_secretsMu;
std::vector<std::string> g_secrets;

constexpr size_t kMinSecretLength = 3;

// Letters, digits, '_' and every byte of a multi-byte UTF-8 character.
bool isWordByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

// The rule: a secret is replaced where it stands as a whole token, that is where the text next to it is
// not a word character on a side where the secret itself begins or ends with one. A password "config"
// is then removed from "pw=config&", "\"config\"" and "admin:config@host" but leaves "configuration"
// alone. A secret that is a whole word of the message ("could not get config") is still replaced:
// the text cannot tell the two apart, and a leak is the worse mistake.
bool gluedToWord(std::string_view text, size_t begin, size_t end, const std::string& secret) {
  if (isWordByte(secret.front()) && begin > 0 && isWordByte(text[begin - 1])) return true;
  if (isWordByte(secret.back()) && end < text.size() && isWordByte(text[end])) return true;
  return false;
}

std::string percentEncoded(std::string_view s, bool spaceAsPlus) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The secret as it reads in the places a message may quote it from: as given, inside a JSON string
// (plain and with Go's HTML escapes), and percent-encoded in a URL's query or path.
std::vector<std::string> secretForms(std::string_view secret) {
  std::string json =
      nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  json = json.substr(1, json.size() - 2);
  std::vector<std::string> forms{std::string(secret), json, htmlEscapeJSON(json),
                                 percentEncoded(secret, true), percentEncoded(secret, false)};
  std::vector<std::string> out;
  for (auto& f : forms) {
    if (f.size() >= kMinSecretLength && std::find(out.begin(), out.end(), f) == out.end())
      out.push_back(std::move(f));
  }
  return out;
}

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
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO ";
    case Level::Warning:
      return "WARN ";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
  }
  return "?";
}

// Longest first, so that a secret holding another is replaced whole.
void longestFirst(std::vector<std::string>& forms) {
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string replaceForms(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<std::pair<size_t, size_t>> hits;  // [begin, end) of each occurrence to replace
  for (const auto& s : forms) {
    for (size_t pos = text.find(s); pos != std::string_view::npos; pos = text.find(s, pos + 1)) {
      size_t end = pos + s.size();
      if (gluedToWord(text, pos, end, s)) continue;
      bool taken = std::any_of(hits.begin(), hits.end(),
                               [&](const auto& h) { return pos < h.second && h.first < end; });
      if (!taken) hits.emplace_back(pos, end);
    }
  }
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [b, e] : hits) {
    out.append(text.substr(at, b - at));
    out += "[REDACTED]";
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

void setLevel(Level level) { g_level = level; }
Level level() { return g_level; }
bool enabled(Level l) { return l >= g_level.load(); }

void addSecret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  std::lock_guard<std::mutex> lock(g_secretsMu);
  for (auto& form : secretForms(secret)) {
    if (std::find(g_secrets.begin(), g_secrets.end(), form) == g_secrets.end())
      g_secrets.push_back(std::move(form));
  }
  longestFirst(g_secrets);
}

void forgetSecrets() {
  std::lock_guard<std::mutex> lock(g_secretsMu);
  g_secrets.clear();
}

std::string redact(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_secretsMu);
  return replaceForms(text, g_secrets);
}

std::string redactWith(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& s : secrets) {
    if (s.size() < kMinSecretLength) continue;
    for (auto& f : secretForms(s)) forms.push_back(std::move(f));
  }
  longestFirst(forms);
  return replaceForms(text, forms);
}

Overlay* setOverlay(Overlay* overlay) { return g_overlay.exchange(overlay); }

void write(Level l, std::string_view message) {
  if (!enabled(l)) return;
  std::string text = redact(message);
  if (Overlay* o = g_overlay.load()) {
    o->around([&] { logger().info("{} {}", levelName(l), text); });
    return;
  }
  logger().info("{} {}", levelName(l), text);
}

}  // namespace sw::log
