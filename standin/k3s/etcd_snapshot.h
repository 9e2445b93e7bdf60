// `k3s etcd-snapshot save`: the cluster's objects written to a snapshot file named after --name.
#pragma once

#include <string>
#include <vector>

namespace sw::standin {

int runEtcdSnapshot(const std::vector<std::string>& args);

// "<name>-<node>-<unix time>", the file name K3s gives an on-demand snapshot.
std::string snapshotFileName(const std::string& name, const std::string& node, long long unixTime);

}  // namespace sw::standin
