// What every installer shares: the cluster settings, the service manager, and the archive-link step.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/service_manager.h"
#include "install/kube_installer.h"
#include "model/records.h"

namespace sw {

struct KubeInstallConfig {
  // An installer the operations below forward to. Nothing fills it; forwarding then fails clearly.
  std::weak_ptr<sw::KubeInstaller> KubeInstaller;
  // Registry credentials from the settings; carried, not read, by the installers.
  sw::Bootstrap Bootstrap;
  // This installer's own copy of the cluster settings and clients.
  sw::Kubernetes Kubernetes;
  std::shared_ptr<sw::ServiceManager> ServiceManager;

  Status BootstrapSystem(const std::string& archive);
  Status InstallAndOrStart(const std::string& archive);
  Status Purge();
  Status Stop();

  // Makes `link` a symbolic link to the absolute form of `source`, replacing whatever was at `link`.
  // Links and status queries act on the host directly.
  Status createSymlink(const std::string& source, const std::string& link);
};

// `p` made absolute against the working directory and cleaned.
Result<std::string> absolutePath(const std::string& p);

}  // namespace sw
