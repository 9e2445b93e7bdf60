// Reads the time claims of a JSON Web Token without verifying its signature, to decide whether to log in
// again.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

// The claims object of a token in compact form (header.payload.signature). The signature is not checked;
// the header must name a known signing algorithm. Error texts never contain the token or its parts.
Result<nlohmann::json> parseUnverifiedClaims(std::string_view token);

struct TimeClaimFindings {
  bool expired = false;           // "exp" lies before now
  bool notValidYet = false;       // "nbf" lies after now
  bool usedBeforeIssued = false;  // "iat" lies after now
};

// Checks "exp", "nbf" and "iat" against `now` (Unix seconds). Absent claims, claims of value 0 and
// claims that are not numbers pass.
TimeClaimFindings checkTimeClaims(const nlohmann::json& claims, int64_t now);

}  // namespace sw
