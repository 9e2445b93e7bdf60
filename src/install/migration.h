// The live migration of a running K3s cluster to RKE2 through an etcd snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kube/resource_group.h"

namespace sw {

class KubeAPIClient;
class RKE2Installer;

inline constexpr const char* kK3SDataDir = "/var/lib/rancher/k3s";
inline constexpr const char* kSnapshotDir = "/opt/sablewire/etcd-snapshots";
inline constexpr const char* kK3STokenPath = "/var/lib/rancher/k3s/server/token";
inline constexpr const char* kK3SAgentTokenPath = "/var/lib/rancher/k3s/server/agent-token";
inline constexpr const char* kK3SImagesDir = "/var/lib/rancher/k3s/agent/images";
inline constexpr int kMigrationWaitSeconds = 900;
// The restore of the snapshot into RKE2 gets the readiness budget: ten minutes.
inline constexpr Duration kRestoreTimeout = std::chrono::minutes(10);
// Names the snapshot of a migration that has stopped K3s and not yet restored and cleaned up RKE2.
inline constexpr const char* kMigrationMarker = "/opt/sablewire/etcd-snapshots/migration-in-progress";

// The executable of root's running K3s whose kubeconfig exists: a process named like k3s, run by root,
// whose executable is `binDir`/k3s or K3s's own copy under its data directory; an error when there is
// none. A process table that cannot be read, or such a K3s whose executable others could have written,
// is fatal.
Result<std::string> getK3S(const std::string& binDir);

// The snapshot K3s wrote for `name`: the last entry in name order that is `name` followed by K3s's own
// "-" suffix, so "rke-migration-1" never takes an older "rke-migration-12-..." file.
std::string selectSnapshot(const std::vector<std::string>& entries, const std::string& name);

// Where a migration that has taken its snapshot stands; kept in kMigrationMarker until it is done.
struct MigrationMarker {
  std::string snapshot;
  std::vector<std::string> images;  // what K3s's containerd held, for RKE2 to load
  bool k3sDisabled = false;         // K3s stopped, killed and disabled
  bool restored = false;            // the snapshot is in RKE2's datastore
};
MigrationMarker parseMigrationMarker(std::string_view text);

Status migrateFromK3s(RKE2Installer& rke2, const std::string& k3sPath, const std::string& archive);
// The migration a run cut short after its snapshot left behind; nullopt when there is none, or when its
// snapshot is gone before the restore (warned about, the marker removed: RKE2 is installed afresh). A
// marker that cannot be finished because K3s's kubeconfig or token is gone is an error naming it.
Result<std::optional<MigrationMarker>> unfinishedMigration();
// Finishes that migration from the stage it reached: K3s retired, RKE2 installed, the snapshot restored
// with K3s's tokens, the add-ons retired.
Status resumeMigration(RKE2Installer& rke2, MigrationMarker marker, const std::string& archive);
// Removes the marker; no marker is no error. Purge calls it: what it records belongs to the installation.
Status clearMigrationMarker();
Status postMigrationCleanup(KubeAPIClient& client);

}  // namespace sw
