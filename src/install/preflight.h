// Checks of the host before the cluster is installed: what would make the install fail half-way, found
// before anything is changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace sw {

enum class CheckStatus { Pass, Warn, Fail };
const char* checkStatusName(CheckStatus s);

struct PreflightCheck {
  std::string name;
  CheckStatus status = CheckStatus::Pass;
  std::string reason;
};

struct PreflightReport {
  std::vector<PreflightCheck> checks;
  int count(CheckStatus s) const;
  bool failed() const { return count(CheckStatus::Fail) > 0; }
};

// Free space of the file system that holds a path, and which file system that is.
struct SpaceInfo {
  uint64_t freeBytes = 0;
  uint64_t fileSystemID = 0;
};
using SpaceProbe = std::function<Result<SpaceInfo>(const std::string& path)>;
// statvfs(2) of the path.
Result<SpaceInfo> hostSpace(const std::string& path);

struct PreflightInput {
  std::string distro;  // "k3s" or "rke2"
  std::string dataDir;
  std::string managementInterface;
  bool managementWait = false;
  std::string monitoringInterface;
  int ingressPort = 80;
  int ingressPortSSL = 443;
  // The image archives the install will load: the one named or found by default and the distribution's
  // own, those that exist.
  std::vector<std::string> archives;
  // The processor the host reports (uname -m) and the one this tool and its payloads are built for.
  std::string machine;
  std::string toolMachine;
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string modulesRoot = "/lib/modules";
  SpaceProbe space = hostSpace;
};

// The input for this host and these settings; `archive` is the archive the command will use (may be empty).
PreflightInput preflightInputFor(const Kubernetes& k, const API& api, const std::string& archive);

// Runs every check; a check that cannot read its facts says so in its reason (a warning), it never
// aborts the rest.
PreflightReport runPreflight(const PreflightInput& in);

// The ports the distribution binds on the host.
std::vector<uint16_t> clusterPorts(const PreflightInput& in);

// Free space the install wants under the data directory for archives of `archiveBytes`: at least their
// size (fail below), and room for the unpacked layers beside them (warn below).
uint64_t requiredSpace(uint64_t archiveBytes);
uint64_t recommendedSpace(uint64_t archiveBytes);

}  // namespace sw
