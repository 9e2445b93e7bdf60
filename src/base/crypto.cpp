#include "base/crypto.h"

// The SHA-256 functions are deprecated in favour of EVP, which is what a static link must avoid
// (crypto.h).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

#include "base/strings.h"

namespace sw {

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { SHA256_Update(&state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &state_->ctx);
  return toHex({reinterpret_cast<const char*>(digest), sizeof digest});
}

Status secureRandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("the system's secure random source failed");
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace sw
