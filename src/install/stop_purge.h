// Taking the cluster down: the stop both installers share and the pieces their purges share.
#pragma once

#include <string>

#include "base/error.h"
#include "host/service_manager.h"
#include "kube/host_path_volumes.h"

namespace sw {

// What differs between the distributions' stops.
struct StopTexts {
  std::string name;           // "k3s" or "rke2": "stopping %s", "error stopping %s service"
  std::string killAllScript;  // absolute path of the kill-all script
};

// Stops the service, then runs the kill-all script with bash. The path is passed after "--" as the
// script file, never as command text, so blanks or shell characters in the bin directory cannot change
// what runs.
Status stopDistribution(ServiceManager& service, const StopTexts& t);

// Where a purge keeps the Sensor's host-path volumes from the moment it has found them until they are
// removed: once the cluster is stopped nobody else can say which directories were the Sensor's, so a
// purge killed after that point finishes from this record when run again.
inline constexpr const char* kPurgeRecordPath = "/opt/sablewire/purge-in-progress";

struct PurgeVolumes {
  HostPathMap volumes;
  bool resumed = false;  // a record of an interrupted purge was there
};

// Builds the cluster clients from `kubeconfig` and collects the Sensor's host-path volumes, together
// with those an interrupted purge recorded, and records them all before the host changes. When the
// cluster cannot be asked, the record alone serves; without one the purge fails as the cluster client
// or "problem retrieving host path volumes: %w" says, and the host stays untouched.
Result<PurgeVolumes> beginPurge(const std::string& kubeconfig);

// Removes the volumes under the Sensor's data directory; when all went ("failed to remove %d
// directories. Sensor purge failed" otherwise, and the record stays for the next run), the record goes
// and "removed %d hostpath volumes" is logged.
Status finishPurge(const HostPathMap& volumes);

// Ends a purge that leaves the volumes in place (K3s without its uninstall script).
Status dropPurgeRecord();

}  // namespace sw
