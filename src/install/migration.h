// The live migration of a running K3s cluster to RKE2 through an etcd snapshot.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/resource_group.h"

namespace sw {

class KubeAPIClient;
class RKE2Installer;

inline constexpr const char* kSnapshotDir = "/opt/sablewire/etcd-snapshots";
inline constexpr const char* kK3STokenPath = "/var/lib/rancher/k3s/server/token";
inline constexpr const char* kK3SAgentTokenPath = "/var/lib/rancher/k3s/server/agent-token";
inline constexpr const char* kK3SImagesDir = "/var/lib/rancher/k3s/agent/images";
inline constexpr int kMigrationWaitSeconds = 900;
// Names the snapshot of a migration that has stopped K3s and not yet restored and cleaned up RKE2.
inline constexpr const char* kMigrationMarker = "/opt/sablewire/etcd-snapshots/migration-in-progress";

// The executable of a running K3s whose kubeconfig exists; an error when there is none. A process table
// that cannot be read is fatal.
Result<std::string> getK3S();

// The snapshot K3s wrote for `name`: the last entry in name order that is `name` followed by K3s's own
// "-" suffix, so "rke-migration-1" never takes an older "rke-migration-12-..." file.
std::string selectSnapshot(const std::vector<std::string>& entries, const std::string& name);

Status migrateFromK3s(RKE2Installer& rke2, const std::string& k3sPath, const std::string& archive);
// The snapshot of a migration cut short after K3s was stopped; an error when there is none.
Result<std::string> unfinishedMigration();
// Finishes that migration: RKE2 installed, the snapshot restored with K3s's tokens, the add-ons retired.
Status resumeMigration(RKE2Installer& rke2, const std::string& snapshotPath, const std::string& archive);
Status postMigrationCleanup(KubeAPIClient& client);

}  // namespace sw
