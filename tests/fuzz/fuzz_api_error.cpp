// The API server's error answers as the cluster clients turn them into errors: the first byte picks the
// status code, the rest is the body, usually a Status object. Whatever the body holds, the error has a text
// and that text carries no control character to a log line or a terminal.
#include <cerrno>
#include <iterator>

#include "fuzz_support.h"
#include "kube/api_error.h"

using namespace sw;

namespace {

constexpr long kStatuses[] = {400, 401, 403, 404, 405, 409, 410, 415, 418, 422, 429, 500, 502, 503, 504};

void checkPrintable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    SW_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == 0xc2 && i + 1 < text.size()) SW_FUZZ_CHECK(static_cast<unsigned char>(text[i + 1]) >= 0xa0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  HttpResponse r;
  r.status = kStatuses[data[0] % std::size(kStatuses)];
  r.body = std::string(fuzz::asText(data + 1, size - 1));
  r.contentType = "application/json";
  Error e = apiError(r);
  SW_FUZZ_CHECK(!e.message().empty());
  checkPrintable(e.message());
  SW_FUZZ_CHECK(e.code() == 0 || e.code() == ENOENT || e.code() == EEXIST || e.code() == EACCES ||
                e.code() == EBUSY);
  return 0;
}
