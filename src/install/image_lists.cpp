#include "install/image_lists.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace sw {
namespace {

std::mutex g_sensorMu;
std::optional<std::string> g_sensorList;  // unset: the embedded list

void appendLines(std::vector<std::string>& out, std::string_view text) {
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.emplace_back(text.substr(i));
      return;
    }
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
}

std::string_view trimAll(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sensorImageList() {
  std::lock_guard<std::mutex> l(g_sensorMu);
  return g_sensorList ? *g_sensorList : std::string(embedded::kSensorImageList);
}

void setSensorImageList(std::string text) {
  std::lock_guard<std::mutex> l(g_sensorMu);
  g_sensorList = std::move(text);
}

std::vector<std::string> parseImageList(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  return lines;
}

std::vector<std::string> GetManifestImages(std::string_view name) {
  std::vector<std::string> lines;
  if (name == "rke2") {
    appendLines(lines, embedded::kRKE2CNIImageList);
    appendLines(lines, embedded::kRKE2CoreImageList);
  } else if (name == "sablewire") {
    appendLines(lines, sensorImageList());
  } else if (name == "k3s") {
    appendLines(lines, embedded::kK3SImageList);
  } else {
    appendLines(lines, sensorImageList());
    appendLines(lines, embedded::kK3SImageList);
    appendLines(lines, embedded::kRKE2CNIImageList);
    appendLines(lines, embedded::kRKE2CoreImageList);
  }
  return parseImageList(std::move(lines));
}

bool stringSliceContains(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return trimAll(trimAll(e, '\''), '"') == text; });
}

}  // namespace sw
