// SHA-256 and the system's secure random bytes.
//
// OpenSSL's EVP interface reaches its digests through the provider tables, which bring every
// algorithm into a static link (340 KB of pointers the loader relocates at each start, whatever the
// command). The SHA-256 functions alone bring only the hash; random bytes come from the kernel.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex of the digest of everything updated so far; the hash cannot be updated after.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills `out` from getrandom(2), which waits until the kernel's pool is ready; fails only if the kernel
// refuses ("the system's secure random source failed").
Status secureRandomBytes(void* out, size_t size);

}  // namespace sw
