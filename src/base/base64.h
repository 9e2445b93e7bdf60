// Base64 in its two alphabets, over OpenSSL's block codec: the standard one with padding (kubeconfig
// data, Secret values) and the URL-safe one that JSON Web Tokens use without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

// Standard alphabet, padding required; line breaks are ignored as Go's decoder ignores them. The error
// names the offset only ("illegal base64 data at input byte N"): the input may be key material.
Result<std::string> decodeBase64(std::string_view in);

// URL-safe alphabet, padding optional. Same error texts.
Result<std::string> decodeBase64URL(std::string_view in);

// Standard alphabet with padding.
std::string encodeBase64(std::string_view data);

}  // namespace sw
