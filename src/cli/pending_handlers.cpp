// Stand-ins for handlers whose work lands separately; the real definitions replace these weak ones.
#include "cli/handlers.h"

namespace sw::cli {

__attribute__((weak)) int runSensorStatus(Sensor&, const std::string&) { return fatal("not implemented yet"); }
__attribute__((weak)) int runSensorLogs(Sensor&, const std::string&, const std::string&, const std::string&, bool) {
  return fatal("not implemented yet");
}
__attribute__((weak)) int runConfigurationGet(Sensor&, const std::string&) { return fatal("not implemented yet"); }
__attribute__((weak)) int runConfigurationPut(Sensor&, const std::string&) { return fatal("not implemented yet"); }

}  // namespace sw::cli
