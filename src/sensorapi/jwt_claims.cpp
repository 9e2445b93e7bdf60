/*
 * Reads the claims of a token and compares its time claims with a given clock.
 * parseUnverifiedClaims splits the token, decodes header and claims, and returns the claims as a
 * JSON object, which checkTimeClaims then turns into three independent findings. What a finding
 * means for the token is left to the caller.
 */
#include "sensorapi/jwt_claims.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/json_text.h"

namespace sw {
namespace {

// The comparison is exact, so "hs256" is not accepted for "HS256".
bool knownAlgorithm(const std::string& alg) {
  static const std::array<const char*, 14> known = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                    "RS512", "ES256", "ES384", "ES512", "PS256",
                                                    "PS384", "PS512", "EdDSA", "none"};
  for (const char* k : known) {
    if (alg == k) return true;
  }
  return false;
}

Result<nlohmann::json> decodeSegmentJSON(std::string_view segment, const char* what) {
  auto raw = decodeBase64URL(segment);
  if (!raw) return fail(wrap(fmt::format("could not decode the token {}", what), raw.error()));
  // The decoded bytes stay out of error texts: only the part of the token is named.
  auto j = parseJSON(*raw);
  if (!j) return fail(fmt::format("the token {} is not valid JSON", what));
  if (!j->is_object()) return fail(fmt::format("the token {} is not a JSON object", what));
  return std::move(*j);
}

// A numeric claim's value, or nothing when it is absent, zero or not a number (such claims pass).
std::optional<double> timeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

// Splitting yields one part more than there are dots: "a.b.c" and "a.b." both give three, "a.b"
// gives two and fails. The third part is never decoded, so its content has no effect on the
// result.
Result<nlohmann::json> parseUnverifiedClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("token contains an invalid number of segments");
  auto header = decodeSegmentJSON(parts[0], "header");
  if (!header) return fail(header.error());
  auto claims = decodeSegmentJSON(parts[1], "claims");
  if (!claims) return fail(claims.error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return fail("signing method (alg) is unspecified.");
  if (!knownAlgorithm(alg->get<std::string>())) return fail("signing method (alg) is unavailable.");
  return claims;
}

TimeClaimFindings checkTimeClaims(const nlohmann::json& claims, int64_t now) {
  TimeClaimFindings f;
  double t = static_cast<double>(now);
  // The comparisons are strict, so a token is still good in the very second it names: with "exp"
  // 1000 it is not expired at 1000 but is at 1001, and with "nbf" 1000 it is valid from 1000 on.
  if (auto exp = timeClaim(claims, "exp")) f.expired = t > *exp;
  if (auto nbf = timeClaim(claims, "nbf")) f.notValidYet = t < *nbf;
  if (auto iat = timeClaim(claims, "iat")) f.usedBeforeIssued = t < *iat;
  return f;
}

}  // namespace sw
