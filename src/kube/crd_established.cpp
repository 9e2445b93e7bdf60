/*
 * Polls a CustomResourceDefinition until its status says it is established or the deadline passes,
 * reading and sleeping only within the time left.
 */
#include "kube/crd_established.h"

#include "base/json_lookup.h"
#include "base/log.h"

namespace sw {
namespace {

const ResourceRef kCustomResourceDefinitions{"apiextensions.k8s.io", "v1", "customresourcedefinitions",
                                             false};
constexpr Duration kPause{200};

}  // namespace

// Both texts have to match on the same condition, and the status is the string "True", not a JSON
// boolean.
bool crdEstablished(const nlohmann::json& crd) {
  for (const auto& c : jsonArray(crd, {"status", "conditions"})) {
    if (jsonText(c, {"type"}) == "Established" && jsonText(c, {"status"}) == "True") return true;
  }
  return false;
}

// A limit of zero or less fails at once, without a single read.
Status WaitForEstablished(RestClient& client, const std::string& name, int limitSeconds) {
  TimePoint deadline = clock().now() + Duration(int64_t(limitSeconds) * 1000);
  std::string lastError;
  while (true) {
    auto left = std::chrono::duration_cast<Duration>(deadline - clock().now());
    if (left <= Duration(0)) break;
    auto crd = client.get(kCustomResourceDefinitions, "", name, left);
    if (crd && crdEstablished(*crd)) {
      log::debug("customresourcedefinition {} is established", name);
      return {};
    }
    // A read that succeeds clears the earlier error, so the time-out text blames only a failure of
    // the last read.
    lastError = crd ? "" : crd.error().message();
    if (!crd) log::trace("problem getting customresourcedefinition: {}", lastError);
    auto remaining = std::chrono::duration_cast<Duration>(deadline - clock().now());
    if (remaining <= Duration(0)) break;
    // With 50 ms left it sleeps 50 ms rather than 200, so the pause does not run past the
    // deadline.
    clock().sleep(std::min(kPause, remaining));
  }
  std::string text =
      fmt::format("customresourcedefinition {} is not established after {}s", name, limitSeconds);
  if (!lastError.empty()) text += ": " + lastError;
  return fail(text);
}

}  // namespace sw
