// `rke2 server --cluster-reset`: the datastore put back from a snapshot the K3s stand-in saved, the
// cluster's tokens kept.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "node_config.h"

namespace sw::standin {

// The SHA-256 of a token (blanks and newlines around it ignored), as a snapshot records it: the
// cluster's bootstrap data is sealed with the server token, so a restore needs that same token.
std::string tokenDigest(const std::string& token);

// The certificate files of data directory + /server/tls a snapshot carries (the cluster's bootstrap data).
inline constexpr const char* kBootstrapFiles[] = {"ca.crt",     "ca.key",     "server.crt",
                                                  "server.key", "client.crt", "client.key"};

// The API stand-in's saved state for the objects of `snapshot`, restored with `token`. Fails when the
// snapshot is not one, or when it was taken with another token (or none is given).
Result<nlohmann::json> stateFromSnapshot(const nlohmann::json& snapshot, const std::string& token);

// Resets the datastore under the data directory to the snapshot at the restore path, writes the tokens
// and returns; the caller exits with 0 on success as RKE2 does after a reset.
Status clusterReset(const ServerConfig& cfg);

}  // namespace sw::standin
