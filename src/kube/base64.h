// Base64 decoding for the certificate and key data that kubeconfig files carry inline.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

// Standard alphabet with padding; line breaks are ignored as Go's decoder ignores them.
// The error names the offset only: the input may be key material.
Result<std::string> decodeBase64(std::string_view in);

}  // namespace sw
