// Host directories that a namespace's pods mount, found through the cluster and removed from the host.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw {

class KubeAPIClient;

// Host path -> name of the pod volume that mounts it.
using HostPathMap = std::map<std::string, std::string>;

// Host-path volumes of the namespace's pods whose path begins with `pathPrefix` (a plain prefix test:
// "/data" takes "/database" too); each path once, with the first volume name met. Failure: "failed to
// read pods from namespace: %w".
Result<HostPathMap> FindHostPathVolumes(KubeAPIClient& client, const std::string& nameSpace,
                                        const std::string& pathPrefix);

// The paths longest first, so nested directories go before their parents (equal lengths by name).
std::vector<std::string> hostPathRemovalOrder(const HostPathMap& volumes);

// Removes each path with everything below it, only where it is `root` or lies below it written plainly,
// never following a link below `root` and never entering another mounted file system
// (FileSystem::removeTree). A path that is not there is only logged; a refused or failed removal is
// logged as a warning and returned; every path is tried. `nameSpace` is the one the volumes were found
// in, for the messages ("hostpathvolume NS/VOLUME").
std::vector<Error> RemoveHostPathVolumes(const std::string& nameSpace, const std::string& root,
                                         const HostPathMap& volumes);

}  // namespace sw
