// The plan's reading of a dry run: which fields an apply would change, and which images the manifests name.
#include "deploy/plan.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

using nlohmann::json;

// A small Deployment in which only the image and the replica count vary, so two calls differ in
// exactly the fields a test names.
json deployment(const std::string& image, int replicas) {
  return {{"kind", "Deployment"},
          {"metadata", {{"name", "kafka"}, {"labels", {{"app", "kafka"}}}}},
          {"spec",
           {{"replicas", replicas},
            {"template", {{"spec", {{"containers", {{{"name", "kafka"}, {"image", image}}}}}}}}}}};
}

TEST(DeployPlan, ChangedFieldPathsLeaveOutWhatTheServerKeepsForItself) {
  json stored = deployment("r/kafka:1", 1);
  // Each change here is one the API server makes by itself; reporting them would make every object
  // look changed.
  json noise = stored;
  noise["metadata"]["resourceVersion"] = "99";
  noise["metadata"]["generation"] = 7;
  noise["metadata"]["managedFields"] = json::array({{{"manager", "x"}}});
  noise["metadata"]["creationTimestamp"] = "2026-01-01T00:00:00Z";
  noise["status"] = {{"readyReplicas", 0}};
  json labelled = stored;
  labelled["metadata"]["labels"]["tier"] = "bus";
  json grown = stored;
  // The stored list has one container and this one two. Lists of equal length are compared item by
  // item, giving paths such as containers[0].image; with unequal lengths the path stops at the
  // list.
  grown["spec"]["template"]["spec"]["containers"].push_back({{"name", "exporter"}});
  struct Case {
    const char* name;
    json after;
    std::vector<std::string> expected;
  } cases[] = {
      {"the same object", stored, {}},
      {"only server-kept fields differ", noise, {}},
      {"an image and the replicas",
       deployment("r/kafka:2", 3),
       {"spec.replicas", "spec.template.spec.containers[0].image"}},
      {"a new label", labelled, {"metadata.labels.tier"}},
      {"a list of another length is named whole", grown, {"spec.template.spec.containers"}},
  };
  for (const auto& c : cases) EXPECT_EQ(changedFieldPaths(stored, c.after), c.expected) << c.name;
}

TEST(DeployPlan, ImagesOfContainersAndInitContainersOnceInOrder) {
  // A CronJob nests its pod spec one template deeper than a Deployment. It repeats r/kafka:1,
  // which is listed only once, and has an image that is not text, which is skipped.
  json podSpec = {{"initContainers", {{{"image", "r/init:1"}}}},
                  {"containers", {{{"image", "r/kafka:1"}}, {{"image", 5}}}}};
  json job = {{"kind", "CronJob"}};
  job["spec"]["jobTemplate"]["spec"]["template"]["spec"] = podSpec;
  // An empty object and an image key outside a container must add nothing. The result follows
  // first appearance: the Deployment's image, then the job's init image.
  std::vector<json> docs = {deployment("r/kafka:1", 1), job, json::object(), {{"image", "not/a-container"}}};
  EXPECT_EQ(manifestImages(docs), (std::vector<std::string>{"r/kafka:1", "r/init:1"}));
}

TEST(DeployPlan, TextAndJSON) {
  DeployPlan plan;
  // The first entry has no namespace, so its text is kind/name without a namespace part. Actions
  // are padded to one column, and the colon with field paths appears only when there are any.
  plan.objects = {{"Namespace", "", "sablewire-sensor", "unchanged", {}, ""},
                  {"Deployment", "sablewire-sensor", "kafka", "changed", {"spec.replicas"}, ""},
                  {"ConfigMap", "sablewire-sensor", "new-cm", "created", {}, ""}};
  plan.missingImages = {"r/kafka:2"};
  EXPECT_EQ(planText(plan),
            "unchanged  Namespace/sablewire-sensor\n"
            "changed    Deployment sablewire-sensor/kafka: spec.replicas\n"
            "created    ConfigMap sablewire-sensor/new-cm\n"
            "images the manifests need that containerd does not hold:\n"
            "  r/kafka:2\n");
  // The JSON form keeps the field paths as an array instead of joining them into a line.
  json j = planJSON(plan);
  EXPECT_EQ(j["objects"][1]["fields"], json::array({"spec.replicas"}));
  EXPECT_EQ(j["objects"][2]["action"], "created");
  EXPECT_EQ(j["missingImages"], json::array({"r/kafka:2"}));
}

}  // namespace
}  // namespace sw
