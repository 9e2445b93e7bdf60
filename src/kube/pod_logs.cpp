#include "kube/pod_logs.h"

#include <cerrno>
#include <optional>

#include "base/json_lookup.h"
#include "base/log.h"
#include "base/utf8.h"
#include "kube/resource_ref.h"

namespace sw {

using nlohmann::json;

namespace {

std::string textAt(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

Result<json> K8s::GetPod(const LabelSelector& selector, const std::string& nameSpace) {
  std::string rendered = selector.text();
  log::info("get pod labelSelector={} namespace={}", rendered, nameSpace);
  auto pods = client->list(resources::pods, nameSpace, rendered);
  if (!pods) {
    return fail(
        wrap(fmt::format("unable to get pod list on namespace {} with labelSelector {}", nameSpace, rendered),
             pods.error()));
  }
  auto items = pods->find("items");
  if (items == pods->end() || !items->is_array() || items->empty()) {
    return fail(fmt::format("no pods found in namespace {} with labelSelector {}", nameSpace, rendered));
  }
  const json& chosen = (*items)[choosePod(*items)];
  log::debug("chose pod {} of {} matching {}", textAt(chosen, {"metadata", "name"}), items->size(), rendered);
  return chosen;
}

size_t choosePod(const json& pods) {
  // During a rollout the list holds the new pods (still starting) beside the old ones (still serving,
  // or on their way out): the log worth reading is the newest pod's that runs and is not going away.
  // RFC 3339 UTC stamps of one length compare as text.
  std::optional<size_t> best;
  for (size_t i = 0; i < pods.size(); ++i) {
    const json& p = pods[i];
    if (textAt(p, {"status", "phase"}) != "Running" || !textAt(p, {"metadata", "deletionTimestamp"}).empty())
      continue;
    if (!best ||
        textAt(p, {"metadata", "creationTimestamp"}) > textAt(pods[*best], {"metadata", "creationTimestamp"}))
      best = i;
  }
  // None runs: the first, whose log request then tells why (a waiting container's reason).
  return best.value_or(0);
}

Result<std::vector<std::string>> K8s::GetPodLogs(const LabelSelector& selector, const std::string& nameSpace,
                                                 const std::string& container, bool follow) {
  log::info("get pod logs labelSelector={} namespace={} container={}", selector.text(), nameSpace, container);
  auto pod = GetPod(selector, nameSpace);
  if (!pod) return fail(pod.error());
  std::string name = textAt(*pod, {"metadata", "name"});
  std::string path = resources::pods.path(nameSpace, name) + "/log";
  std::string query;
  if (!container.empty()) query += "container=" + escapeURLComponent(container);
  if (follow) query += std::string(query.empty() ? "" : "&") + "follow=true";
  if (!query.empty()) path += "?" + query;
  std::string text;
  bool received = false;
  Status st = client->stream(path, [&](std::string_view piece) {
    received = true;
    text.append(piece);
  });
  if (!st) {
    // A followed log that went silent for the transport's stall limit counts as a closed stream: what
    // came until then is the log. Silence from the start, or a stall of a plain read, is a failure.
    if (!(follow && received && st.error().code() == ETIMEDOUT)) return fail(st.error());
    log::warn("log of pod {} silent for too long, stream ended: {}", name, printable(st.error().message()));
  }
  return splitLines(text);
}

}  // namespace sw
