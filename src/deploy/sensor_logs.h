// The log of one container of one pod of a Sensor service, for the `sensor logs` command.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/pod_logs.h"
#include "model/records.h"

namespace sw {

// `service` is an application name (matched against the pod label sablewire/app) or a `label=value`
// selector (split at every `=`; the first two pieces count). Reaches whichever distribution is
// installed through the self-locating clients.
Result<std::vector<std::string>> Logs(Sensor& sensor, const std::string& service,
                                      const std::string& nameSpace, const std::string& container,
                                      bool follow);

LabelSelector serviceSelector(const std::string& service);

}  // namespace sw
