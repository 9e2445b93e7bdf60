// The node as the stand-in's "kubelet" registers it and reports its readiness, over the cluster API.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "kube/rest_transport.h"

namespace sw::standin {

// A transport to the API server named by a kubeconfig file.
Result<std::shared_ptr<RestTransport>> openCluster(const std::string& kubeconfig);

// The Node object K3s v1.23 registers for a server node (labels, roles, versions, addresses).
nlohmann::json nodeObject(const std::string& name, const std::string& ip);
// The Ready condition the kubelet reports, ready or not yet.
nlohmann::json readyCondition(bool ready, const std::string& now);

class NodeRegistration {
 public:
  static Result<std::unique_ptr<NodeRegistration>> open(const std::string& kubeconfig, std::string name,
                                                        std::string ip);
  // Creates the node when missing, then writes its status with the Ready condition.
  Status setReady(bool ready);

 private:
  NodeRegistration(std::shared_ptr<RestTransport> t, std::string name, std::string ip)
      : transport_(std::move(t)), name_(std::move(name)), ip_(std::move(ip)) {}
  std::shared_ptr<RestTransport> transport_;
  std::string name_;
  std::string ip_;
};

}  // namespace sw::standin
