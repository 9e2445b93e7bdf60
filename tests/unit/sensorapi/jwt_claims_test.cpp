// Reading a token's time claims without verifying it, and the plumbing helpers of the client.
#include "sensorapi/jwt_claims.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "http/http_client.h"
#include "http/url.h"
#include "sensorapi/sensor_api.h"

namespace sw {
namespace {

using nlohmann::json;

std::string b64url(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string token(const json& claims, const json& header = {{"alg", "HS256"}, {"typ", "JWT"}}) {
  return b64url(header.dump()) + "." + b64url(claims.dump()) + ".c2lnbmF0dXJl";
}

TEST(JWTClaims, TimeClaimsAgainstNow) {
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    json claims;
    bool expired, notValidYet, usedBeforeIssued;
  } cases[] = {
      {"no claims", json::object(), false, false, false},
      {"exp ahead", {{"exp", now + 10}}, false, false, false},
      {"exp now", {{"exp", now}}, false, false, false},
      {"exp behind", {{"exp", now - 1}}, true, false, false},
      {"exp fractional behind", {{"exp", now - 0.5}}, true, false, false},
      {"exp zero", {{"exp", 0}}, false, false, false},
      {"exp text", {{"exp", "1"}}, false, false, false},
      {"exp null", {{"exp", nullptr}}, false, false, false},
      {"nbf ahead", {{"nbf", now + 1}}, false, true, false},
      {"nbf behind", {{"nbf", now - 1}}, false, false, false},
      {"iat ahead", {{"iat", now + 60}}, false, false, true},
      {"iat zero", {{"iat", 0.0}}, false, false, false},
      {"all at once", {{"exp", now - 1}, {"nbf", now + 1}, {"iat", now + 1}}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeClaimFindings f = checkTimeClaims(c.claims, now);
    EXPECT_EQ(f.expired, c.expired);
    EXPECT_EQ(f.notValidYet, c.notValidYet);
    EXPECT_EQ(f.usedBeforeIssued, c.usedBeforeIssued);
  }
}

TEST(JWTClaims, ParsesWithoutVerifyingAndRejectsWhatIsNotAToken) {
  auto ok = parseUnverifiedClaims(token({{"exp", 5}, {"sub", "admin"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["exp"], 5);

  const std::string secretish = "s3cr3t-looking-part";
  struct Case {
    std::string token;
    const char* error;
  } cases[] = {
      {"not-a-jwt", "token contains an invalid number of segments"},
      {"a.b.c.d", "token contains an invalid number of segments"},
      {"", "token contains an invalid number of segments"},
      {"@@@." + b64url("{}") + ".x",
       "could not decode the token header: illegal base64 data at input byte 0"},
      {b64url("{\"alg\":") + "." + b64url("{}") + ".x", "the token header is not valid JSON"},
      {b64url(R"({"alg":"HS256"})") + "." + b64url("[" + secretish + "]") + ".x",
       "the token claims is not valid JSON"},
      {b64url(R"({"alg":"HS256"})") + "." + b64url("[1]") + ".x", "the token claims is not a JSON object"},
      {b64url(R"({"typ":"JWT"})") + "." + b64url("{}") + ".x", "signing method (alg) is unspecified."},
      {b64url(R"({"alg":"XX1"})") + "." + b64url("{}") + ".x", "signing method (alg) is unavailable."},
  };
  for (const auto& c : cases) {
    auto r = parseUnverifiedClaims(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.error) << c.token;
    EXPECT_EQ(r.error().message().find(secretish), std::string::npos);
  }
}

TEST(JWTClaims, Base64URLWithAndWithoutPadding) {
  EXPECT_EQ(decodeBase64URL("aGk").value(), "hi");
  EXPECT_EQ(decodeBase64URL("aGk=").value(), "hi");
  EXPECT_EQ(decodeBase64URL("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(decodeBase64URL("a"));
  EXPECT_FALSE(decodeBase64URL("aGk+"));
  EXPECT_FALSE(decodeBase64URL("aG=k"));
}

TEST(HTTPPlumbing, QueryParameterIsAddedAndQueryReencodedSorted) {
  EXPECT_EQ(addQueryParameter("https://0.0.0.0:443/api/system/healthcheck", "sensor-api", "1"),
            "https://0.0.0.0:443/api/system/healthcheck?sensor-api=1");
  EXPECT_EQ(addQueryParameter("https://h/p?z=1&a=%41+b&flag", "sensor-api", "1"),
            "https://h/p?a=A+b&flag=&sensor-api=1&z=1");
  EXPECT_EQ(addQueryParameter("https://h//p?", "k", "a b&c"), "https://h//p?k=a+b%26c");
}

TEST(HTTPPlumbing, RequestBuildingChecksMethodAndURLOnly) {
  auto r = newRequest("POST", "https://h:1//api/x/?q=1", "body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->URL, "https://h:1//api/x/?q=1");
  EXPECT_EQ(newRequest("", "https://h/").value().Method, "GET");
  EXPECT_EQ(newRequest("G T", "https://h/").error().message(), "invalid method \"G T\"");
  EXPECT_EQ(newRequest("GET", "https://h:99999/").error().message().rfind("parse \"https://h:99999/\": ", 0),
            0u);
}

TEST(HTTPPlumbing, LoginBodyEscapesThePassword) {
  EXPECT_EQ(loginBody("a\"b\\c\n<"), R"({"username": "admin", "password": "a\"b\\c\n\u003c"})");
}

}  // namespace
}  // namespace sw
