// The host directories that the Sensor's pods mount, found through the cluster and removed from the host.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// Host path -> name of the pod volume that mounts it.
using HostPathMap = std::map<std::string, std::string>;

inline constexpr const char* kSensorNamespace = "sablewire-sensor";

// Host-path volumes of the namespace's pods whose path begins with "/data" (a plain prefix test); each
// path once, with the first volume name met. Failure: "failed to read pods from namespace: %w".
Result<HostPathMap> FindHostPathVolumes(Kubernetes& k, const std::string& nameSpace);

// The paths longest first, so nested directories go before their parents (equal lengths by name).
std::vector<std::string> hostPathRemovalOrder(const HostPathMap& volumes);

// Removes each path with everything below it, never following a link out of it. A path whose status cannot be
// read is only logged; every path is tried and the removal failures come back together.
std::vector<Error> RemoveHostPathVolumes(const HostPathMap& volumes);

}  // namespace sw
