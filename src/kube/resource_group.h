// A resource group: one kind, one namespace, several object names; what the bulk waits and deletes take.
#pragma once

#include <string>
#include <vector>

namespace sw {

struct ResourceGroup {
  std::string Kind;       // waits: service, deployment, daemonset, job; deletes: job, secret, configMap, ...
  std::string Namespace;  // ignored for cluster-wide kinds, still named in messages
  std::vector<std::string> Names;
};

}  // namespace sw
