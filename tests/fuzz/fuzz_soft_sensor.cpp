// A soft-sensor file handed to `sensor deploy`.
#include "deploy/configuration_exchange.h"
#include "fuzz_support.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto options = ConvertSoftSensorConfigFile(fuzz::asText(data, size));
  if (!options) return 0;
  // Text the converter rejects is an accepted outcome. For accepted text, no option name or value
  // may span lines, or the run aborts.
  for (const auto& [name, value] : *options) {
    SW_FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  return 0;
}
