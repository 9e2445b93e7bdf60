// `k3s kubectl`: `get nodes` answered by the stand-in itself, anything else by a kubectl of the build tree.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw::standin {

int runKubectl(const std::vector<std::string>& args);

// A meta.k8s.io Table as kubectl prints it: the default columns (priority 0), names upper-cased,
// cells left-aligned in columns at least 6 wide with 3 blanks between them. Empty for no rows.
Result<std::string> printTable(const nlohmann::json& table);

}  // namespace sw::standin
