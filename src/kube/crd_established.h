// Waiting until a CustomResourceDefinition is established: the server serves its resources only from then on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "kube/rest_client.h"

namespace sw {

// How long manifest application waits for a definition it applied before the custom resources of it.
inline constexpr int kEstablishedWaitSeconds = 60;

// True when the definition's `Established` condition has status True.
bool crdEstablished(const nlohmann::json& crd);

// Reads the definition `name` at once, then every 200 ms (through the clock seam), until it is
// established or `limitSeconds` have passed; each read is bounded by the time left. The time-out
// text is "customresourcedefinition NAME is not established after Ns", with the last read's error
// when there was one.
Status WaitForEstablished(RestClient& client, const std::string& name, int limitSeconds);

}  // namespace sw
