/*
 * Logs in to the Sensor's HTTP API and exchanges configuration and status with it. There are two
 * ways to authenticate: the configuration and status methods take a token from the caller and use
 * it as given, while NewAPIRequest uses the token stored in the object and logs in first when that
 * is empty or outside its time limits. A request built that way is meant to be passed to
 * SendRequest. Transport failures, unwanted statuses and unreadable bodies all come back as
 * errors, with the order of the checks deciding which one is reported.
 */
#include "sensorapi/sensor_api.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "http/url.h"
#include "sensorapi/jwt_claims.h"

namespace sw {
namespace {

constexpr const char* kJSONCharset = "application/json; chartset=UTF-8";  // the spelling the Sensor expects
constexpr const char* kJSON = "application/json";

bool isSuccess(long status) { return status >= 200 && status <= 299; }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The password goes through the JSON encoder instead of being pasted in, since a quote or
// backslash in it would otherwise break the body. The encoder also supplies the surrounding
// quotes.
std::string loginBody(const std::string& password) {
  return R"({"username": "admin", "password": )" + toJSON(nlohmann::json(password)) + "}";
}

SensorAPI::SensorAPI(std::string endpoint, std::string password)
    : APIEndpoint(std::move(endpoint)), apiPassword(std::move(password)) {
  // Registered as a secret at construction, before any request can carry the password.
  log::addSecret(apiPassword);
  // The Sensor's local ingress presents a self-signed certificate.
  Client.TLS.VerifyPeer = false;
  Client.Proxy = ProxyPolicy::None;
  Client.Redirects = RedirectPolicy::SameOrigin;
  Client.TotalTimeout = kRequestTimeout;
}

std::shared_ptr<SensorAPIClient> NewSensorAPI(const std::string& endpoint, const std::string& password) {
  return std::make_shared<SensorAPI>(endpoint, password);
}

Result<std::string> SensorAPI::GetAuthToken() {
  auto req = newRequest("POST", APIEndpoint + "/api/auth/token/login/", loginBody(apiPassword));
  if (!req) return fail(wrap("error building request", req.error()));
  req->setHeader("Content-Type", kJSONCharset);
  // The password goes to the endpoint and nowhere else: a redirect answer is a failed login.
  SendOptions once;
  once.FollowRedirects = false;
  auto resp = Client.send(*req, once);
  if (!resp) return fail(wrap("could not retrieve auth token", resp.error()));
  // Only 200 counts as a login, unlike the 200 to 299 accepted elsewhere; with redirects off, a
  // 302 ends here too. The status is tested before the body error, so a refused login is reported
  // as such even when its body broke off.
  if (resp->StatusCode != 200) return fail("failed to authenticate");
  if (resp->BodyError) return fail(wrap("error reading resp body", *resp->BodyError));
  auto decoded = decodeAuthTokenResponse(resp->Body);
  if (!decoded) return fail(wrap("error unmarshalling response", decoded.error()));
  // Registered before the token is handed out, so it is known as a secret before a caller can log
  // it.
  log::addSecret(decoded->AuthToken);
  return decoded->AuthToken;
}

// Needs no token, so it can run before a login. The final URL is the endpoint followed by
// "/api/system/healthcheck?sensor-api=1".
Status SensorAPI::Healthcheck() {
  auto req = newRequest("GET", APIEndpoint + "/api/system/healthcheck");
  if (!req) return fail(wrap("error building health request", req.error()));
  req->URL = addQueryParameter(req->URL, "sensor-api", "1");
  req->setHeader("Content-Type", kJSONCharset);
  auto resp = Client.send(*req);
  if (!resp) return fail(wrap("error sending health check requset", resp.error()));
  // The body comes before the status here because the status error quotes it.
  if (resp->BodyError) return fail(wrap("failed to read health check response body", *resp->BodyError));
  if (resp->StatusCode != 200) {
    return fail(fmt::format("health check not OK, status code: {}, body: {}", resp->StatusCode,
                            printable(resp->Body)));
  }
  return {};
}

// Shared by the three getters. The token is used as passed: it is neither checked for expiry nor
// renewed, and the stored token is not touched.
Result<HTTPResponse> SensorAPI::getWithToken(const std::string& path, const std::string& tok) {
  auto req = newRequest("GET", APIEndpoint + path);
  if (!req) return fail(req.error());
  req->setHeader("Authorization", "Token " + tok);
  req->setHeader("Content-Type", kJSON);
  auto resp = Client.send(*req);
  if (!resp) return fail(wrap("could not get configuration", resp.error()));
  // One message covers every status outside 200 to 299, a 500 as much as a 401.
  if (!isSuccess(resp->StatusCode)) return fail("failed to authenticate");
  if (resp->BodyError) return fail(wrap("error reading resp body", *resp->BodyError));
  return resp;
}

Result<std::string> SensorAPI::GetConfiguration(const std::string& tok) {
  auto resp = getWithToken("/api/configuration/", tok);
  if (!resp) return fail(resp.error());
  return std::move(resp->Body);
}

Result<SystemStatusInformationResponse> SensorAPI::GetSystemStatusInformation(const std::string& tok) {
  auto resp = getWithToken("/api/system/status/information/", tok);
  if (!resp) return fail(resp.error());
  auto decoded = decodeSystemStatusInformation(resp->Body);
  if (!decoded) return fail(wrap("error unmarshalling response", decoded.error()));
  return decoded;
}

Result<std::vector<SystemStatusServicesResponse>> SensorAPI::GetSystemStatusServices(const std::string& tok) {
  auto resp = getWithToken("/api/system/status/services/", tok);
  if (!resp) return fail(resp.error());
  auto decoded = decodeSystemStatusServices(resp->Body);
  if (!decoded) return fail(wrap("error unmarshalling response", decoded.error()));
  return decoded;
}

// Sends the caller's body unchanged with the caller's token; success means a status from 200 to
// 299 and nothing about the content of the answer.
Status SensorAPI::PostConfiguration(const std::string& tok, const std::string& body) {
  auto req = newRequest("POST", APIEndpoint + "/api/configuration/", body);
  if (!req) return fail(req.error());
  req->setHeader("Content-Type", kJSONCharset);
  req->setHeader("Authorization", "Token " + tok);
  // Only the status matters here; the answer's body is left unread.
  SendOptions statusOnly;
  statusOnly.ReadBody = false;
  auto resp = Client.send(*req, statusOnly);
  if (!resp) return fail(wrap("could not post configuration data", resp.error()));
  if (!isSuccess(resp->StatusCode)) {
    return fail(fmt::format("failed get an appropriate response: '{}'", resp->StatusCode));
  }
  return {};
}

// Adds no headers, so the request must already carry its authorization, as those from
// NewAPIRequest do. The body is read even on success, and a broken one fails the call whatever the
// status.
Status SensorAPI::SendRequest(const HTTPRequest& req) {
  auto resp = Client.send(req);
  if (!resp) return fail(wrap("failed to send request", resp.error()));
  if (resp->BodyError) return fail(wrap("error reading resp body", *resp->BodyError));
  if (!isSuccess(resp->StatusCode)) {
    return fail(fmt::format("failure status code received, {} {}", resp->StatusCode, printable(resp->Body)));
  }
  return {};
}

// The token is validated first because a login may replace it, and the header must carry the new
// one. The request keeps its own copy of the token text, so one held back for long can expire
// before it is sent.
Result<HTTPRequest> SensorAPI::NewAPIRequest(const std::string& method, const std::string& path,
                                             std::string body) {
  if (auto st = validateToken(); !st) return fail(st.error());
  auto req = newRequest(method, APIEndpoint + path, std::move(body));
  if (!req) return fail(req.error());
  req->setHeader("Content-Type", kJSONCharset);
  req->setHeader("Authorization", "Token " + token);
  return req;
}

// Leaves a usable token in `token` or fails. An empty token leads straight to a login, and so does
// one that is expired or not yet valid. A stored token that cannot be parsed returns its parse
// error without a login.
Status SensorAPI::validateToken() {
  if (!token.empty()) {
    auto claims = parseUnverifiedClaims(token);
    if (!claims) return fail(claims.error());
    TimeClaimFindings f = checkTimeClaims(*claims, unixNow());
    // A token used before its issue time is still sent: only expiry and not-yet-valid call for a login.
    if (!f.expired && !f.notValidYet) return {};
  }
  // The cause of a failed login is replaced by this fixed text, so callers do not see it.
  if (auto st = refreshToken(); !st) return fail("failed to refresh token");
  return {};
}

// The stored token is overwritten only after a successful login; on failure the old one stays.
Status SensorAPI::refreshToken() {
  auto fresh = GetAuthToken();
  if (!fresh) return fail(fresh.error());
  token = std::move(*fresh);
  return {};
}

}  // namespace sw
