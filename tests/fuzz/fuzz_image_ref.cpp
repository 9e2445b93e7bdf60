// Image references from the image lists and the settings: a parsed reference written back in full must
// parse to the same parts, and a short name is derived from any reference that parses.
#include "fuzz_support.h"
#include "host/image_ref.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto ref = parseNormalizedReference(text);
  auto shortName = ShortImageName(text);
  if (!ref) return 0;
  // As in Docker's grammar, a first component that has a '.' but is no valid host name ("a.b__c.d/x")
  // stays part of the path, and the domain is empty.
  SW_FUZZ_CHECK(!ref->path.empty());
  std::string full = ref->domain.empty() ? ref->path : ref->domain + "/" + ref->path;
  if (!ref->tag.empty()) full += ":" + ref->tag;
  if (!ref->digest.empty()) full += "@" + ref->digest;
  auto again = parseNormalizedReference(full);
  SW_FUZZ_CHECK(again.has_value());
  SW_FUZZ_CHECK(again->domain == ref->domain && again->path == ref->path && again->tag == ref->tag &&
                again->digest == ref->digest);
  SW_FUZZ_CHECK(shortName.has_value() && !shortName->empty());
  return 0;
}
