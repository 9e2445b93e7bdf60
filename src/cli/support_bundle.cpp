#include "cli/handlers.h"

namespace sw::cli {

int runSupportBundle(Sensor& s, const nlohmann::json& settings, const std::string& out) { return 1; }

}  // namespace sw::cli
