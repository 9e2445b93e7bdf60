// A token from the Sensor API's login answer: claims read without the signature, then judged by time at
// the ends of the clock's range as well as today.
#include <limits>

#include "fuzz_support.h"
#include "sensorapi/jwt_claims.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto claims = parseUnverifiedClaims(fuzz::asText(data, size));
  if (!claims) return 0;
  SW_FUZZ_CHECK(claims->is_object());
  for (int64_t now : {int64_t{1765800000}, int64_t{0}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()}) {
    (void)checkTimeClaims(*claims, now);
  }
  return 0;
}
