// The API server's discovery documents, aggregated and per group version, as the discovery client
// reads them.
#include "base/json_text.h"
#include "fuzz_support.h"
#include "kube/discovery.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = parseJSON(fuzz::asText(data, size));
  if (!doc) return 0;
  for (const auto& r : parseAggregatedDiscovery(*doc)) SW_FUZZ_CHECK(!r.resource.empty() && !r.kind.empty());
  for (const auto& r : parseResourceList(*doc)) {
    SW_FUZZ_CHECK(!r.resource.empty() && r.resource.find('/') == std::string::npos);
  }
  return 0;
}
