// A plan before change: what `sensor deploy` would do to the cluster's objects, asked of the cluster by
// server-side dry run, and which images it would need that containerd does not hold.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace sw {

struct PlannedObject {
  std::string kind;
  std::string nameSpace;
  std::string name;
  std::string action;               // "created", "changed", "unchanged" or "unknown"
  std::vector<std::string> fields;  // for "changed": the paths that would change
  std::string note;                 // why the server gave no answer, when it did not
};

struct DeployPlan {
  std::vector<PlannedObject> objects;
  std::vector<std::string> missingImages;  // needed by the manifests, not in containerd
  std::string imagesNote;                  // why the images could not be compared, when they could not
  std::string configNote;                  // why the running configuration could not be carried over
};

// Runs the edit passes on the bundle and asks the running cluster; changes nothing anywhere.
Result<DeployPlan> PlanDeploy(Sensor& sensor);

// The paths ("spec.template.spec.containers[0].image") where `after` differs from `before`, leaving out
// what the server keeps for itself (status, managedFields, resourceVersion, generation, uid, times).
std::vector<std::string> changedFieldPaths(const nlohmann::json& before, const nlohmann::json& after);

// Every container image named in the documents (containers, init containers), in order, once.
std::vector<std::string> manifestImages(const std::vector<nlohmann::json>& documents);

std::string planText(const DeployPlan& plan);
nlohmann::json planJSON(const DeployPlan& plan);

}  // namespace sw
