// What every installer shares: the cluster settings, the service manager, and the archive-link step.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/service_manager.h"
#include "model/records.h"

namespace sw {

// Each installer holds one; the installer's operations reach the shared fields through it.
struct KubeInstallConfig {
  // Registry credentials from the settings; carried, not read, by the installers.
  sw::Bootstrap Bootstrap;
  // This installer's own copy of the cluster settings and clients.
  sw::Kubernetes Kubernetes;
  std::shared_ptr<sw::ServiceManager> ServiceManager;

  // Makes `link` a symbolic link to the absolute form of `source`, replacing whatever was at `link`
  // (a link there is removed, never followed).
  Status createSymlink(const std::string& source, const std::string& link);
};

// `p` made absolute against the working directory and cleaned.
Result<std::string> absolutePath(const std::string& p);

}  // namespace sw
