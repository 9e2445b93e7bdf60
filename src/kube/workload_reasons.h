// Why a workload is not ready, from what its pods and the events about them say.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sw {

// `pods` and `events` are list answers (`items`) as the API server sends them. For each distinct
// reason a container of a pod waits or ended with ("POD: REASON: MESSAGE", the first pod that shows
// it), then the latest Warning event about the workload or anything named after it ("POD: REASON:
// MESSAGE" again, left out when a container already said the same). Joined by "; ", printable, bounded
// in length; empty when nothing is known.
std::string notReadyReasons(const nlohmann::json& pods, const nlohmann::json& events,
                            const std::string& workload);

// The label selector of a workload's pods ("k=v,k2=v2" from spec.selector.matchLabels); empty if none.
std::string podSelector(const nlohmann::json& workload);

}  // namespace sw
