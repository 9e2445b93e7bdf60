// Why a workload is not ready, read from pod and event lists as a peer sends them (hostile ones included).
#include "kube/workload_reasons.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

using nlohmann::json;

const char* kNeverPull =
    "Container image \"r.example/sablewire-kafka:b0d8248f-arm64\" is not present with pull policy of Never";

json pod(const std::string& name, json containerStates, json initStates = json::array()) {
  json statuses = json::array();
  for (auto& s : containerStates) statuses.push_back({{"name", "c"}, {"state", s}});
  json inits = json::array();
  for (auto& s : initStates) inits.push_back({{"name", "i"}, {"state", s}});
  return {{"metadata", {{"name", name}}},
          {"status", {{"containerStatuses", statuses}, {"initContainerStatuses", inits}}}};
}

json owned(json p, const std::string& kind, const std::string& owner) {
  p["metadata"]["ownerReferences"] = {{{"kind", kind}, {"name", owner}}};
  return p;
}

json event(const std::string& object, const std::string& type, const std::string& reason,
           const std::string& message, const std::string& at) {
  return {{"involvedObject", {{"name", object}}},
          {"type", type},
          {"reason", reason},
          {"message", message},
          {"lastTimestamp", at}};
}

json list(json items) { return {{"items", std::move(items)}}; }

TEST(WorkloadReasons, WhatThePodsAndEventsSay) {
  json waitingNeverPull = {{"waiting", {{"reason", "ErrImageNeverPull"}, {"message", kNeverPull}}}};
  struct Case {
    const char* name;
    const char* workload;
    json pods;
    json events;
    std::string expected;
  } cases[] = {
      {"a container waiting for an absent image", "kafka",
       list({pod("kafka-7d9f-abcde", {waitingNeverPull})}),
       list({event("kafka-7d9f-abcde", "Warning", "ErrImageNeverPull", kNeverPull, "2026-01-01T00:00:01Z")}),
       std::string("kafka-7d9f-abcde: ErrImageNeverPull: ") + kNeverPull},
      {"the same reason on two pods is said once", "kafka",
       list({pod("kafka-a", {waitingNeverPull}), pod("kafka-b", {waitingNeverPull})}), json::object(),
       std::string("kafka-a: ErrImageNeverPull: ") + kNeverPull},
      {"running and cleanly finished containers say nothing", "job",
       list(
           {pod("job-x", {{{"terminated", {{"reason", "Completed"}, {"exitCode", 0}}}}, {{"running", {}}}})}),
       json::object(), ""},
      {"a crash and an init container's wait", "api",
       list({pod("api-1", {{{"terminated", {{"reason", "Error"}, {"exitCode", 1}}}}},
                 {{{"waiting", {{"reason", "PodInitializing"}}}}})}),
       json::object(), "api-1: PodInitializing; api-1: Error"},
      {"the latest warning about the workload, not normal events or other workloads", "kafka", list({}),
       list({event("kafka-1", "Warning", "FailedMount", "old", "2026-01-01T00:00:01Z"),
             event("kafka-1", "Warning", "FailedScheduling", "0/1 nodes are available",
                   "2026-01-01T00:00:09Z"),
             event("kafka-1", "Normal", "Pulled", "newer but normal", "2026-01-01T00:00:10Z"),
             event("kafkaesque-1", "Warning", "Other", "not ours", "2026-01-01T00:00:11Z")}),
       "kafka-1: FailedScheduling: 0/1 nodes are available"},
      {"a peer's control characters cannot reach the terminal", "p",
       list({pod("p-\x1b[2J", {{{"waiting", {{"reason", "Bad\r\n"}, {"message", "\x07x"}}}}})}),
       json::object(), "p-?[2J: Bad??: ?x"},
      {"wrong types read as absent",
       "kafka",
       list({{{"metadata", 7}, {"status", {{"containerStatuses", "no"}}}}}),
       {{"items", {{{"type", 1}, {"involvedObject", "x"}}}}},
       ""},
      {"no lists at all", "kafka", json(), json(), ""},
      {"only pods the workload's controller made, whatever their labels select", "kafka",
       list({owned(pod("kafka-exporter-6f-x", {waitingNeverPull}), "ReplicaSet", "kafka-exporter-6f"),
             owned(pod("kafka-7d9-y", {{{"waiting", {{"reason", "ContainerCreating"}}}}}), "ReplicaSet",
                   "kafka-7d9")}),
       json::object(), "kafka-7d9-y: ContainerCreating"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notReadyReasons(c.pods, c.events, c.workload), c.expected) << c.name;
  }
}

TEST(WorkloadReasons, AWholeRegistryAnswerIsCutShort) {
  std::string huge(5000, 'x');
  std::string text = notReadyReasons(
      list({pod("kafka-1", {{{"waiting", {{"reason", "ErrImagePull"}, {"message", huge}}}}})}), json(),
      "kafka");
  EXPECT_LT(text.size(), 300u);
  EXPECT_EQ(text.rfind("kafka-1: ErrImagePull: xxx", 0), 0u) << text;
}

TEST(WorkloadReasons, PodSelectorFromMatchLabels) {
  EXPECT_EQ(podSelector({{"spec", {{"selector", {{"matchLabels", {{"app", "kafka"}, {"tier", "bus"}}}}}}}}),
            "app=kafka,tier=bus");
  EXPECT_EQ(podSelector({{"spec", {{"selector", {{"matchLabels", {{"app", 3}}}}}}}}), "");
  EXPECT_EQ(podSelector({{"spec", "x"}}), "");
  EXPECT_EQ(podSelector({{"kind", "Job"}, {"metadata", {{"name", "zkg"}}}}), "job-name=zkg");
}

}  // namespace
}  // namespace sw
