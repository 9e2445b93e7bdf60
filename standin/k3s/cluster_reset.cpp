/*
 * Rebuilds a server's data directory from a saved JSON snapshot. clusterReset reads the file, has
 * stateFromSnapshot check its form and token and build the new state, and only then deletes the
 * old datastore and writes the state, certificates and tokens. Keep that order: a bad snapshot or
 * wrong token must fail while the old data is still there.
 */
#include "cluster_reset.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/strings.h"

namespace sw::standin {
namespace {

long long resourceVersionOf(const nlohmann::json& obj) {
  const auto& meta = obj.value("metadata", nlohmann::json::object());
  std::string rv = meta.is_object() ? meta.value("resourceVersion", "") : "";
  // The limit of 17 digits keeps std::stoll from throwing on overflow. An empty, longer or
  // non-numeric version counts as 0 and so cannot raise the maximum.
  return std::all_of(rv.begin(), rv.end(), ::isdigit) && !rv.empty() && rv.size() < 18 ? std::stoll(rv) : 0;
}

}  // namespace

std::string tokenDigest(const std::string& token) {
  std::string t = trimSpace(token);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(t.data(), t.size(), digest, &len, EVP_sha256(), nullptr);
  return toHex({reinterpret_cast<const char*>(digest), len});
}

Result<nlohmann::json> stateFromSnapshot(const nlohmann::json& snapshot, const std::string& token) {
  if (!snapshot.is_object() || snapshot.value("kind", "") != "K3sStandinSnapshot" ||
      !snapshot.contains("objects") || !snapshot["objects"].is_array()) {
    return fail("snapshot is not an etcd snapshot of this cluster");
  }
  if (token.empty()) return fail("--token is required when restoring from a snapshot");
  if (snapshot.value("tokenHash", "") != tokenDigest(token)) {
    return fail("bootstrap data already found and encrypted with different token");
  }
  long long rv = 0;
  nlohmann::json objects = nlohmann::json::array();
  for (const auto& o : snapshot["objects"]) {
    if (!o.is_object()) continue;
    // The state takes the highest version found among its objects: 5, 42 and 7 give 42.
    rv = std::max(rv, resourceVersionOf(o));
    objects.push_back(o);
  }
  return nlohmann::json{
      {"resourceVersion", rv}, {"objects", std::move(objects)}, {"pinned", nlohmann::json::array()}};
}

Status clusterReset(const ServerConfig& cfg) {
  if (cfg.clusterResetRestorePath.empty()) {
    // Without a snapshot a reset only makes the member a new one-node cluster; the data stays.
    log::info("Managed etcd cluster membership has been reset, restart without --cluster-reset flag now");
    return {};
  }
  auto text = fs().readFile(cfg.clusterResetRestorePath);
  if (!text) return fail(wrap("failed to read the etcd snapshot", text.error()));
  auto snapshot = parseJSON(*text);
  if (!snapshot) return fail(wrap("failed to read the etcd snapshot", snapshot.error()));
  auto state = stateFromSnapshot(*snapshot, cfg.token);
  if (!state) return fail(state.error());
  const std::string db = joinPath(cfg.dataDir, "server/db");
  log::info("Resetting the datastore in {} from {}", db, cfg.clusterResetRestorePath);
  // From here on the old datastore is gone, and a later failure returns with the directory partly
  // written. Running the reset again starts from a clean db directory.
  if (auto s = fs().removeAll(db); !s) return s;
  if (auto s = fs().mkdirAll(joinPath(db, "etcd"), 0700); !s) return s;
  if (auto s = fs().writeFile(joinPath(db, "state.json"), toJSON(*state), 0600); !s) return s;
  const std::string server = joinPath(cfg.dataDir, "server");
  const std::string tls = joinPath(server, "tls");
  if (auto s = fs().mkdirAll(tls, 0700); !s) return s;
  const auto& bootstrap = snapshot->value("bootstrap", nlohmann::json::object());
  for (const char* name : kBootstrapFiles) {
    // A certificate the snapshot lacks is skipped, and a file of that name already in tls stays,
    // since only server/db was removed.
    if (!bootstrap.is_object() || !bootstrap.contains(name) || !bootstrap[name].is_string()) continue;
    if (auto s = fs().writeFile(joinPath(tls, name), bootstrap[name].get<std::string>(), 0600); !s) return s;
  }
  // The token is stored trimmed with one newline; tokenDigest trims too, so the stored form still
  // gives the same digest. Mode 0600 keeps tokens and keys readable by their owner alone.
  if (auto s = fs().writeFile(joinPath(server, "token"), trimSpace(cfg.token) + "\n", 0600); !s) return s;
  // Without an agent token an existing agent-token file is left as it is.
  if (!cfg.agentToken.empty()) {
    if (auto s = fs().writeFile(joinPath(server, "agent-token"), trimSpace(cfg.agentToken) + "\n", 0600); !s)
      return s;
  }
  log::info("Managed etcd cluster membership has been reset, restart without --cluster-reset flag now");
  return {};
}

}  // namespace sw::standin
