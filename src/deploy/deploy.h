// The deploy sequence: bring the cluster up, apply the Sensor's manifests and configure it.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kube/resource_group.h"
#include "model/records.h"

namespace sw {

Status Deploy(Sensor& sensor, const std::string& archive);

struct Manifest;
// The edit passes that fit the bundle to this host and these settings (all but the capture card's, which
// comes after an upgrade's carried configuration).
Status editManifest(Sensor& sensor, Manifest& manifest);
// The running Sensor's configuration, read from its API, written into the manifest's ConfigMaps and Secrets.
Status PersistConfig(Sensor& sensor, Manifest& manifest);

// The cleanups around the apply: jobs of earlier deployments (immutable once created; each awaited
// until it is gone) and objects of components the Sensor no longer ships.
Status preDeployCleanup(KubeAPIClient& client);
Status cleanupImmutableJobs(KubeAPIClient& client);
void postDeployCleanup();

// An upgrade checks that the running Sensor API answers before its configuration is read: 60 health
// checks 3 s apart, each failure logged at trace level.
Status waitForSensorAPIHealth(SensorAPIClient& api);

// The groups the deploy waits for, by distribution.
std::vector<ResourceGroup> rke2SystemWaitList();
std::vector<ResourceGroup> ingressWaitList();
std::vector<ResourceGroup> coreWaitList(const std::string& distro);

// Job names selected for deletion from each namespace's job list, in list order.
std::vector<std::string> selectSensorJobs(const std::vector<std::string>& names);

inline constexpr int kDeployWaitSeconds = 600;
// How long the cleanup waits for each deleted job to be gone before the manifest is applied.
inline constexpr int kJobDeletionWaitSeconds = 120;
inline constexpr int kHealthAttempts = 60;
inline constexpr int kTokenAttempts = 100;
inline constexpr Duration kSensorAPIPause = std::chrono::seconds(3);

}  // namespace sw
