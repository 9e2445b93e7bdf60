/*
 * Saves the cluster's state as one JSON file in the order check, read, write. The settings are
 * resolved first, then the server token, the TLS files and the objects served by the cluster are
 * read into memory. The snapshot directory is created only after that, so a failure in a check or
 * a read logs the cause, returns 1 and leaves nothing on disk.
 */
#include "etcd_snapshot.h"

#include <ctime>
#include <iostream>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "cluster_reset.h"
#include "kube/rest_client.h"
#include "node_config.h"
#include "node_object.h"

namespace sw::standin {

// With name "on-demand", node "n1" and time 1700000000 the result is "on-demand-n1-1700000000".
std::string snapshotFileName(const std::string& name, const std::string& node, long long unixTime) {
  return fmt::format("{}-{}-{}", name, node, unixTime);
}

int runEtcdSnapshot(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  // The word "save" is optional: no arguments, or flags alone, also take a snapshot. Any other
  // bare word in first place is refused below.
  if (!rest.empty() && rest[0] == "save") rest.erase(rest.begin());
  if (!rest.empty() && rest[0].rfind("-", 0) != 0) {
    std::cerr << "etcd-snapshot: this K3s development stand-in answers only 'etcd-snapshot save'\n";
    return 1;
  }
  // A flag outside this list is an error on the command line, but such a key in the configuration
  // file is skipped, so the server's own file can be used here. "dir" and "etcd-snapshot-dir" set
  // the same field, and the later one on the command line wins.
  auto cfg = loadServerConfig(rest, {"config", "data-dir", "node-name", "name", "dir", "etcd-snapshot-dir"});
  if (!cfg) {
    log::fatal("{}", cfg.error().message());
    return 1;
  }
  // Only an embedded etcd datastore can be snapshotted; cluster-init moves the server onto one.
  const std::string etcd = joinPath(cfg->dataDir, "server/db/etcd");
  if (!fs().exists(etcd)) {
    log::fatal("etcd database not found in {}", etcd);
    return 1;
  }
  // The bootstrap data in the snapshot is sealed with the server token: only that token restores it.
  auto token = fs().readFile(joinPath(cfg->dataDir, "server/token"));
  if (!token) {
    log::fatal("failed to read the server token: {}", token.error().message());
    return 1;
  }
  auto transport = openCluster(distribution().kubeconfig);
  if (!transport) {
    log::fatal("failed to connect to the datastore: {}", transport.error().message());
    return 1;
  }
  // The cluster's certificates and keys travel in the snapshot, as K3s's bootstrap data does, so clients
  // of the old cluster still reach the restored one.
  nlohmann::json bootstrap = nlohmann::json::object();
  // Each listed file is required: one that cannot be read ends the save, so no snapshot is written
  // with part of the set.
  for (const char* name : kBootstrapFiles) {
    auto pem = fs().readFile(joinPath(cfg->dataDir, std::string("server/tls/") + name));
    if (!pem) {
      log::fatal("failed to read the bootstrap data: {}", pem.error().message());
      return 1;
    }
    bootstrap[name] = std::move(*pem);
  }
  RestClient client(*transport);
  auto objects = client.getPath("/_fixture/objects");
  if (!objects) {
    log::fatal("failed to read the datastore: {}", objects.error().message());
    return 1;
  }
  const std::string node = nodeNameOf(*cfg);
  const std::string file =
      joinPath(cfg->snapshotDir,
               snapshotFileName(cfg->snapshotName, node, static_cast<long long>(std::time(nullptr))));
  // The token goes in only as its digest. The bootstrap data and the objects are moved in, so
  // neither variable may be used after this.
  nlohmann::json snapshot = {{"kind", "K3sStandinSnapshot"},
                             {"version", kVersion},
                             {"node", node},
                             {"tokenHash", tokenDigest(*token)},
                             {"bootstrap", std::move(bootstrap)},
                             {"objects", std::move(*objects)}};
  // Owner-only modes on the directory and the file, because the snapshot carries the cluster's
  // keys.
  if (auto s = fs().mkdirAll(cfg->snapshotDir, 0700); !s) {
    log::fatal("{}", s.error().message());
    return 1;
  }
  log::info("Saving etcd snapshot to {}", file);
  if (auto s = fs().writeFile(file, toJSON(snapshot) + "\n", 0600); !s) {
    log::fatal("{}", s.error().message());
    return 1;
  }
  log::info("Saved etcd snapshot {}", file);
  return 0;
}

}  // namespace sw::standin
