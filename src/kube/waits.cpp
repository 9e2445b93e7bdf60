/*
 * Polls the API server until a service, deployment, daemon set or job is ready, or until a job is
 * gone, and turns the outcome into a Status. The waits share one shape: a progress::Wait is set
 * up, pollUntil calls a lambda that reads the object, and finish() translates how the polling
 * ended. The lambda returns an empty PollResult to go on, or Ready or Failed with a text to stop.
 * Readiness is decided by functions that look only at the JSON just read, so they keep no state
 * between polls. For workloads that are not ready yet, ReasonWatch adds what their pods and events
 * say, and a time-out reports it.
 */
#include "kube/waits.h"

#include "base/log.h"
#include "base/progress.h"
#include "base/utf8.h"
#include "kube/kube_api_client.h"
#include "kube/poller.h"
#include "kube/workload_reasons.h"

namespace sw {
namespace {

using nlohmann::json;

// Walks `path` one key at a time and gives `fallback` when a step is missing, when something on
// the way is not an object, or when the value found is not an integer. A count sent as the string
// "3" therefore reads as the fallback, not as 3.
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

// A missing key, a value that is not a string and an empty string look the same to the caller.
// Only a direct member is looked up, not a path.
std::string textAt(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first condition of `type` in status.conditions (and, with `status`, in that state); null if none.
const json* conditionOf(const json& obj, const std::string& type, const char* status) {
  if (!obj.is_object()) return nullptr;
  auto st = obj.find("status");
  if (st == obj.end() || !st->is_object()) return nullptr;
  auto it = st->find("conditions");
  if (it == st->end() || !it->is_array()) return nullptr;
  // The pointer returned points into `obj`, so it is valid only while that object lives unchanged.
  // An entry of the right type in another state does not end the search; a later one may still
  // match.
  for (const auto& c : *it) {
    if (textAt(c, "type") != type) continue;
    if (status == nullptr || textAt(c, "status") == status) return &c;
  }
  return nullptr;
}

bool hasCondition(const json& obj, const std::string& type, const char* status) {
  return conditionOf(obj, type, status) != nullptr;
}

// Reading pods and events costs two requests; while an object stays unready its reasons change slowly.
constexpr Duration kReasonsEvery{5000};

// What keeps a workload from being ready, read now and then while the wait goes on and reported with
// its progress; the last reading goes into the time-out's text.
class ReasonWatch {
 public:
  // The client and the wait are held by reference and must outlive this object. The waits below
  // declare it after their progress::Wait, so it is destroyed first.
  ReasonWatch(RestClient& client, std::string nameSpace, std::string name, progress::Wait& wait)
      : client_(client), ns_(std::move(nameSpace)), name_(std::move(name)), wait_(wait) {}

  // The object was read and is not ready; `left` bounds the reads made here.
  void notReady(const json& obj, Duration left) {
    // The first call reads at once, because `read_` is still false; later calls inside the
    // five-second window only tick. With polls a second apart, a reading at 10 s is followed by
    // the next at about 15 s. The window is counted from the start of a reading, not from its end.
    TimePoint now = clock().now();
    if (read_ && now < next_) return wait_.tick();
    read_ = true;
    next_ = now + kReasonsEvery;
    // A fixed deadline lets the two reads share one budget. With 3000 ms left and a pod list that
    // takes 2000 ms, the event list gets about 1000 ms.
    TimePoint deadline = now + left;
    auto remaining = [&] { return std::chrono::duration_cast<Duration>(deadline - clock().now()); };
    json pods;
    // Without a selector every pod of the namespace would be read: better none.
    if (std::string selector = podSelector(obj); !selector.empty()) {
      // A failed list is not an error of the wait: `pods` stays null and the events are still
      // asked for.
      if (auto r = client_.list(resources::pods, ns_, ListOptions{selector, "", remaining()})) pods = *r;
    }
    json events;
    // The pod list may have used up the budget, which leaves `remaining()` at zero or below; the
    // event list is then skipped.
    if (remaining() > Duration(0)) {
      // The server narrows the list to warnings but returns them for the whole namespace;
      // notReadyReasons() picks those whose object name belongs to this workload.
      if (auto r = client_.list(resources::events, ns_, ListOptions{"", "type=Warning", remaining()}))
        events = *r;
    }
    wait_.tick(notReadyReasons(pods, events, name_));
  }

 private:
  RestClient& client_;
  std::string ns_;
  std::string name_;
  progress::Wait& wait_;
  bool read_ = false;
  TimePoint next_{};
};

// Ready is success and its text is only logged, while a Failed text is returned as it stands. Only
// a time-out leaves the switch, and it gets the reasons held by `wait` appended, as in "job load
// is not ready after 60s: load-x1: ImagePullBackOff".
Status finish(const WaitOutcome& out, const std::string& timeoutText, const progress::Wait& wait) {
  switch (out.kind) {
    case WaitOutcome::Ready:
      log::debug("{}", out.text);
      return {};
    case WaitOutcome::Failed:
      return fail(out.text);
    case WaitOutcome::TimedOut:
      break;
  }
  std::string reasons = wait.reasons();
  return fail(reasons.empty() ? timeoutText : timeoutText + ": " + reasons);
}

// Widened before the multiplication: in a 32-bit int, the product would overflow from 2,147,484
// seconds on.
Duration limitOf(int seconds) { return Duration(int64_t(seconds) * 1000); }

}  // namespace

std::optional<std::string> deploymentReadyText(const json& d, const std::string& name) {
  // The server gives every object a generation; one without has nothing that was observed.
  int64_t generation = intAt(d, {"metadata", "generation"}, -1);
  // The fallbacks differ on purpose of the comparison below, -1 against 0, so an object with
  // neither field does not pass as observed. After a change to the spec the status describes the
  // older generation until the controller catches up, and its counts say nothing about the new
  // one.
  int64_t observed = intAt(d, {"status", "observedGeneration"});
  // The API server fills in one replica when the manifest leaves the count out.
  int64_t desired = intAt(d, {"spec", "replicas"}, 1);
  // The server leaves zero counts out of the status, so a missing count reads as 0. A deployment
  // scaled to 0 can then still match on the counts.
  int64_t ready = intAt(d, {"status", "readyReplicas"});
  // What `kubectl rollout status` also asks: during a rolling update the old ReplicaSet's pods keep the
  // deployment Available with enough ready replicas while the new ones are still stuck.
  int64_t updated = intAt(d, {"status", "updatedReplicas"});
  int64_t total = intAt(d, {"status", "replicas"});
  int64_t available = intAt(d, {"status", "availableReplicas"});
  // Example: 3 desired, and a rolling update has one new pod stuck beside three old ones. Ready
  // and available are both 3, but updated is 1 and total is 4, so the deployment is not ready yet.
  if (observed == generation && hasCondition(d, "Available", "True") && ready == desired &&
      updated == desired && total == desired && available == desired) {
    return fmt::format("deployment {} is ready. {}/{} replicas available", name, ready, desired);
  }
  return std::nullopt;
}

std::optional<std::string> daemonSetReadyText(const json& ds, const std::string& name) {
  // The server gives every object a generation; one without has nothing that was observed.
  int64_t generation = intAt(ds, {"metadata", "generation"}, -1);
  int64_t observed = intAt(ds, {"status", "observedGeneration"});
  int64_t current = intAt(ds, {"status", "currentNumberScheduled"});
  int64_t desired = intAt(ds, {"status", "desiredNumberScheduled"});
  // A node running a daemon pod counts as current even while the pod is not ready; updated and
  // available pods are what `kubectl rollout status` waits for.
  int64_t updated = intAt(ds, {"status", "updatedNumberScheduled"});
  int64_t available = intAt(ds, {"status", "numberAvailable"});
  // The generation check carries the case of a fresh object: without a status the four counts are
  // 0 and equal, and only observed 0 against generation 1 holds it back. Once observed, a daemon
  // set that matches no node is ready with 0 of 0.
  if (observed == generation && current == desired && updated == desired && available == desired) {
    return fmt::format("daemonset is ready: {}, current: {}, desired: {}", name, current, desired);
  }
  return std::nullopt;
}

std::optional<std::string> jobReadyText(const json& job, const std::string& name) {
  if (hasCondition(job, "Complete", nullptr)) return fmt::format("{} is complete", name);
  return std::nullopt;
}

std::optional<std::string> jobFailedText(const json& job, const std::string& name) {
  const json* failed = conditionOf(job, "Failed", "True");
  if (failed == nullptr) return std::nullopt;
  std::string why = textAt(*failed, "reason");
  std::string message = textAt(*failed, "message");
  // The separator is added only when there is a reason before it, so a message alone does not
  // start with ": ".
  if (!message.empty()) why += why.empty() ? message : ": " + message;
  if (why.empty()) why = "no reason given";
  return fmt::format("job {} failed: {}", name, why);
}

// Being readable is enough here: neither the service's status nor its endpoints are looked at. A
// failed read, not found included, is tried again until the limit, and its text is handed to the
// progress wait as the reason.
Status WaitForService(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                      int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for service: {}", name);
  progress::Wait wait("service " + name, limitOf(limitSeconds));
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto svc = c.get(resources::services, nameSpace, name, left);
        if (!svc) {
          log::trace("{}", svc.error().message());
          wait.tick(printable(svc.error().message()));
          return {};
        }
        return {PollResult::Ready, fmt::format("{} is ready", name)};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("service {} is not ready after {}s", name, limitSeconds), wait);
}

Status WaitForDeployment(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                         int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for deployment: {}", name);
  progress::Wait wait("deployment " + name, limitOf(limitSeconds));
  ReasonWatch reasons(c, nameSpace, name, wait);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto d = c.get(resources::deployments, nameSpace, name, left);
        if (!d) {
          // Not found ends the wait at once, so the deployment must have been created before this
          // is called. Other read errors may pass and are polled again.
          if (d.error().isNotFound()) {
            return {PollResult::Failed,
                    fmt::format("deployment {} not found: {}", name, d.error().message())};
          }
          log::trace("problem getting deployment: {}", d.error().message());
          wait.tick();
          return {};
        }
        if (auto text = deploymentReadyText(*d, name)) return {PollResult::Ready, *text};
        reasons.notReady(*d, left);
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("deployment {} is not ready after {} seconds", name, limitSeconds), wait);
}

// Unlike a deployment, a daemon set that is not found does not end the wait; it may still appear
// within the limit.
Status WaitForDaemonSet(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                        int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for daemonset: {}", name);
  progress::Wait wait("daemonset " + name, limitOf(limitSeconds));
  ReasonWatch reasons(c, nameSpace, name, wait);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto ds = c.get(resources::daemonSets, nameSpace, name, left);
        if (!ds) {
          log::trace("problem getting daemonset: {}", ds.error().message());
          wait.tick(printable(ds.error().message()));
          return {};
        }
        if (auto text = daemonSetReadyText(*ds, name)) return {PollResult::Ready, *text};
        reasons.notReady(*ds, left);
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("daemonset {} is not ready after {} seconds", name, limitSeconds), wait);
}

// A job that cannot be read is polled again whatever the error, so one that never appears ends in
// the time-out. Completion is tested before failure, and the reasons are read only when neither
// applies.
Status WaitForJob(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                  int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for job: {}", name);
  progress::Wait wait("job " + name, limitOf(limitSeconds));
  ReasonWatch reasons(c, nameSpace, name, wait);
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto job = c.get(resources::jobs, nameSpace, name, left);
        if (!job) {
          wait.tick();
          return {};
        }
        if (auto text = jobReadyText(*job, name)) return {PollResult::Ready, *text};
        // A failed Job does not run again: waiting out the limit would only hide why.
        if (auto text = jobFailedText(*job, name)) return {PollResult::Failed, *text};
        reasons.notReady(*job, left);
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("job {} is not ready after {}s", name, limitSeconds), wait);
}

Status WaitForJobDeleted(KubeAPIClient& client, const std::string& nameSpace, const std::string& name,
                         int limitSeconds) {
  RestClient& c = client.clientset();
  log::info("waiting for job {}/{} to be deleted", nameSpace, name);
  progress::Wait wait(fmt::format("job {}/{} to be deleted", nameSpace, name), limitOf(limitSeconds));
  auto out = pollUntil(
      [&](Duration left) -> PollResult {
        auto job = c.get(resources::jobs, nameSpace, name, left);
        // Only not found proves the deletion. A time-out or a refused request also yields no job,
        // and taking it for a deletion would let the caller go on while the object still exists.
        if (!job && job.error().isNotFound()) {
          return {PollResult::Ready, fmt::format("job {}/{} is deleted", nameSpace, name)};
        }
        if (!job) log::trace("problem getting job: {}", job.error().message());
        wait.tick();
        return {};
      },
      Duration(int64_t(limitSeconds) * 1000));
  return finish(out, fmt::format("job {}/{} is still being deleted after {}s", nameSpace, name, limitSeconds),
                wait);
}

// The waits run one after another and the limit applies to each name anew: three names with 60
// seconds may take about 180 seconds. No groups, or groups without names, is success.
Status waitForResources(const std::vector<ResourceGroup>& groups, KubeAPIClient& client, int limitSeconds) {
  for (const auto& g : groups) {
    // The four waits have the same signature, so one pointer can select among them. The kind is
    // compared exactly and in lower case; "Deployment" would leave the pointer null and the group
    // would be passed over.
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
