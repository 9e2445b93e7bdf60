#include "kube/waits.h"

#include "base/log.h"
#include "kube/kube_api_client.h"
#include "kube/poller.h"

namespace sw {
namespace {

using nlohmann::json;

int64_t intAt(const json& obj, std::initializer_list<const char*> path, int64_t fallback = 0) {
  const json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object()) return fallback;
    auto it = cur->find(key);
    if (it == cur->end()) return fallback;
    cur = &*it;
  }
  return cur->is_number_integer() ? cur->get<int64_t>() : fallback;
}

bool hasCondition(const json& obj, const std::string& type, const char* status) {
  if (!obj.is_object() || !obj.contains("status") || !obj["status"].is_object()) return false;
  auto it = obj["status"].find("conditions");
  if (it == obj["status"].end() || !it->is_array()) return false;
  for (const auto& c : *it) {
    if (!c.is_object() || c.value("type", "") != type) continue;
    if (status == nullptr || c.value("status", "") == status) return true;
  }
  return false;
}

Status finish(const WaitOutcome& out, const std::string& timeoutText) {
  switch (out.kind) {
    case WaitOutcome::Ready:
      log::debug("{}", out.text);
      return {};
    case WaitOutcome::Failed:
      return fail(out.text);
    case WaitOutcome::TimedOut:
      break;
  }
  return fail(timeoutText);
}

}  // namespace

std::optional<std::string> deploymentReadyText(const json& d, const std::string& name) {
  int64_t generation = intAt(d, {"metadata", "generation"});
  int64_t observed = intAt(d, {"status", "observedGeneration"});
  // The API server fills in one replica when the manifest leaves the count out.
  int64_t desired = intAt(d, {"spec", "replicas"}, 1);
  int64_t ready = intAt(d, {"status", "readyReplicas"});
  if (observed == generation && hasCondition(d, "Available", "True") && ready == desired) {
    return fmt::format("deployment {} is ready. {}/{} replicas available", name, ready, desired);
  }
  return std::nullopt;
}

std::optional<std::string> daemonSetReadyText(const json& ds, const std::string& name) {
  int64_t generation = intAt(ds, {"metadata", "generation"});
  int64_t observed = intAt(ds, {"status", "observedGeneration"});
  int64_t current = intAt(ds, {"status", "currentNumberScheduled"});
  int64_t desired = intAt(ds, {"status", "desiredNumberScheduled"});
  if (observed == generation && current == desired) {
    return fmt::format("daemonset is ready: {}, current: {}, desired: {}", name, current, desired);
  }
  return std::nullopt;
}

std::optional<std::string> jobReadyText(const json& job, const std::string& name) {
  if (hasCondition(job, "Complete", nullptr)) return fmt::format("{} is complete", name);
  return std::nullopt;
}

Status WaitForService(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                      int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for service: {}", name);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto svc = c.get(resources::services, nameSpace, name, left);
        if (!svc) {
          log::trace("{}", svc.error().message());
          return {};
        }
        return {PollResult::Ready, fmt::format("{} is ready", name)};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("service {} is not ready after {}s", name, limitSeconds));
}

Status WaitForDeployment(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                         int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for deployment: {}", name);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto d = c.get(resources::deployments, nameSpace, name, left);
        if (!d) {
          if (d.error().isNotFound()) {
            return {PollResult::Failed,
                    fmt::format("deployment {} not found: {}", name, d.error().message())};
          }
          log::trace("problem getting deployment: {}", d.error().message());
          return {};
        }
        if (auto text = deploymentReadyText(*d, name)) return {PollResult::Ready, *text};
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("deployment {} is not ready after {} seconds", name, limitSeconds));
}

Status WaitForDaemonSet(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                        int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for daemonset: {}", name);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto ds = c.get(resources::daemonSets, nameSpace, name, left);
        if (!ds) {
          log::trace("problem getting daemonset: {}", ds.error().message());
          return {};
        }
        if (auto text = daemonSetReadyText(*ds, name)) return {PollResult::Ready, *text};
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("daemonset {} is not ready after {} seconds", name, limitSeconds));
}

Status WaitForJob(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                  int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for job: {}", name);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto job = c.get(resources::jobs, nameSpace, name, left);
        if (!job) return {};
        if (auto text = jobReadyText(*job, name)) return {PollResult::Ready, *text};
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("job {} is not ready after {}s", name, limitSeconds));
}

Status waitForResources(const std::vector<ResourceGroup>& groups, KubeAPIClient& client, int limitSeconds) {
  for (const auto& g : groups) {
    Status (*wait)(KubeAPIClient&, const std::string&, const std::string&, int) = nullptr;
    if (g.Kind == "service")
      wait = WaitForService;
    else if (g.Kind == "deployment")
      wait = WaitForDeployment;
    else if (g.Kind == "daemonset")
      wait = WaitForDaemonSet;
    else if (g.Kind == "job")
      wait = WaitForJob;
    if (wait == nullptr) continue;
    for (const auto& name : g.Names) {
      if (auto st = wait(client, g.Namespace, name, limitSeconds); !st) {
        return fail(fatalError(
            fmt::format("error waiting for {} {}/{}: {}", g.Kind, g.Namespace, name, st.error().message())));
      }
    }
  }
  return {};
}

}  // namespace sw
