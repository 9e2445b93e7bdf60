#include "kube/workload_reasons.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/json_lookup.h"
#include "base/utf8.h"

namespace sw {
namespace {

using nlohmann::json;

// A peer's message may be long (a whole pull error with a registry's answer); one line stays readable.
constexpr size_t kMaxPart = 240;
constexpr size_t kMaxParts = 4;

std::string bounded(std::string text) {
  text = printable(text);
  if (text.size() <= kMaxPart) return text;
  size_t cut = kMaxPart;
  // Never inside a multi-byte character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

std::string reasonText(const std::string& reason, const std::string& message) {
  return message.empty() ? reason : reason + ": " + message;
}

// Why one container is not running: its waiting state, or a terminated state that was no clean end.
std::string containerReason(const json& status) {
  if (const json* w = jsonAt(status, {"state", "waiting"}); w != nullptr && w->is_object()) {
    std::string reason = jsonText(*w, {"reason"});
    if (!reason.empty()) return reasonText(reason, jsonText(*w, {"message"}));
  }
  if (const json* t = jsonAt(status, {"state", "terminated"}); t != nullptr && t->is_object()) {
    std::string reason = jsonText(*t, {"reason"});
    const json* code = jsonAt(*t, {"exitCode"});
    bool clean = code != nullptr && code->is_number_integer() && code->get<int64_t>() == 0;
    if (!reason.empty() && !clean) return reasonText(reason, jsonText(*t, {"message"}));
  }
  return "";
}

std::string eventTime(const json& e) {
  for (auto path : {std::initializer_list<std::string_view>{"lastTimestamp"},
                    {"eventTime"},
                    {"metadata", "creationTimestamp"}}) {
    std::string t = jsonText(e, path);
    if (!t.empty()) return t;
  }
  return "";
}

bool about(const std::string& object, const std::string& workload) {
  return object == workload || object.rfind(workload + "-", 0) == 0;
}

// Whether the workload's controller made the pod: its owner is the workload, or (a Deployment's) a
// ReplicaSet named after it with one more part. Labels are no proof: other workloads may share them.
bool ownedBy(const json& pod, const std::string& workload) {
  const json& owners = jsonArray(pod, {"metadata", "ownerReferences"});
  if (owners.empty()) return about(jsonText(pod, {"metadata", "name"}), workload);
  for (const auto& o : owners) {
    std::string name = jsonText(o, {"name"});
    if (name == workload) return true;
    if (jsonText(o, {"kind"}) == "ReplicaSet" && name.rfind(workload + "-", 0) == 0 &&
        name.find('-', workload.size() + 1) == std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

std::string notReadyReasons(const json& pods, const json& events, const std::string& workload) {
  std::vector<std::string> parts;
  std::set<std::string> seen;  // reason texts already given, whichever pod showed them
  for (const auto& pod : jsonArray(pods, {"items"})) {
    if (!ownedBy(pod, workload)) continue;
    std::string name = jsonText(pod, {"metadata", "name"});
    for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
      for (const auto& c : jsonArray(pod, {"status", list})) {
        std::string why = containerReason(c);
        if (why.empty() || !seen.insert(why).second) continue;
        if (parts.size() < kMaxParts) parts.push_back(bounded(name + ": " + why));
      }
    }
  }
  const json* latest = nullptr;
  std::string latestTime;
  for (const auto& e : jsonArray(events, {"items"})) {
    if (jsonText(e, {"type"}) != "Warning") continue;
    if (!about(jsonText(e, {"involvedObject", "name"}), workload)) continue;
    std::string t = eventTime(e);
    if (latest == nullptr || t >= latestTime) {
      latest = &e;
      latestTime = t;
    }
  }
  if (latest != nullptr) {
    std::string why = reasonText(jsonText(*latest, {"reason"}), jsonText(*latest, {"message"}));
    if (!why.empty() && !seen.count(why)) {
      parts.push_back(bounded(jsonText(*latest, {"involvedObject", "name"}) + ": " + why));
    }
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string podSelector(const json& workload) {
  const json* labels = jsonAt(workload, {"spec", "selector", "matchLabels"});
  if (labels == nullptr || !labels->is_object()) {
    // The Job controller labels its pods with the job's name even where the selector is left out.
    std::string name = jsonText(workload, {"metadata", "name"});
    if (jsonText(workload, {"kind"}) == "Job" && !name.empty()) return "job-name=" + name;
    return "";
  }
  std::vector<std::string> terms;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) terms.push_back(k + "=" + v.get<std::string>());
  }
  return fmt::format("{}", fmt::join(terms, ","));
}

}  // namespace sw
