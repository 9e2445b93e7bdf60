// The one HTTP client of the program, over libcurl: the cluster transport and the Sensor API client
// both send through it. TLS material comes from memory, a CA given limits trust to that CA alone,
// every transfer has time limits and a cap on its decoded body, and redirects follow a stated policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sw {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// A request that has been built but not sent.
struct HTTPRequest {
  std::string Method;
  std::string URL;
  HTTPHeaders Headers;  // sent in this order
  std::string Body;

  // The value of the first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
  void setHeader(const std::string& name, const std::string& value);
};

struct HTTPResponse {
  long StatusCode = 0;
  HTTPHeaders Headers;  // of the final answer, after any redirect followed
  std::string Body;
  // Set when the status line and headers arrived but the body could not be read whole
  // (connection reset, stalled transfer, time limit, body over the size limit).
  std::optional<Error> BodyError;

  std::string header(std::string_view name) const;
};

// Builds a request after checking that the method is an HTTP token and the URL parses.
// The URL is kept as given: no slash is added or removed.
Result<HTTPRequest> newRequest(std::string method, std::string url, std::string body = {});

struct TLSOptions {
  bool VerifyPeer = true;
  // PEM certificates that the server's chain must end in. Given, they are the only trust: the system's
  // store is not consulted. Empty: the system's store.
  std::string CAPEM;
  // Client identity, PEM; the key never touches a file.
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
};

enum class ProxyPolicy {
  None,         // direct connections only; proxy variables are not consulted
  Environment,  // http(s)_proxy and NO_PROXY from the environment; loopback always direct
};

enum class RedirectPolicy {
  Never,       // a 3xx answer is the response
  SameOrigin,  // followed while scheme, host and port stay the same; any other target is an error
};

// How a transport failure names the method: as sent ("GET"), or as Go's HTTP client words its errors
// ("Get"), which is what the cluster's tools print.
enum class MethodWording { AsSent, Capitalized };

struct SendOptions {
  // false: the body is not read at all once the headers arrived (the answer's status is all that matters).
  bool ReadBody = true;
  // Given: a success answer's body goes here piece by piece as it arrives, uncapped (followed logs);
  // other answers are collected as usual.
  const std::function<void(std::string_view)>* Sink = nullptr;
  // Whole-exchange limit for this request; with the client's TotalTimeout also set, the shorter applies.
  std::optional<std::chrono::milliseconds> Timeout;
  // false: a 3xx answer is the response whatever the client's policy (a request that carries a
  // password must not be re-sent to wherever a redirect points).
  bool FollowRedirects = true;
};

// Connection-reusing and safe for concurrent use; settings are read at each send and must not change
// while requests are in flight.
class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  TLSOptions TLS;
  ProxyPolicy Proxy = ProxyPolicy::None;
  RedirectPolicy Redirects = RedirectPolicy::Never;
  int MaxRedirects = 10;
  MethodWording Wording = MethodWording::AsSent;
  // Offer gzip, deflate, brotli and zstd; the cap below applies to the decoded bytes.
  bool AcceptCompressed = false;
  // A peer that never accepts, or stops sending, must not hang a command forever.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  long LowSpeedLimit = 1;  // bytes per second; below it for LowSpeedTime, the transfer is abandoned
  std::chrono::seconds LowSpeedTime{120};
  // Limit for each whole exchange, redirects included; zero: none. A peer that trickles a byte now and
  // then stays above any low-speed limit, so only this bounds it.
  std::chrono::milliseconds TotalTimeout{0};
  size_t MaxBodyBytes = size_t{64} << 20;

  // Sends the request. Fails only when no final answer arrived (refused, unreachable, TLS failure,
  // stalled before the headers, a redirect refused by the policy); the error reads
  // `METHOD "URL": reason` with the URL's user information removed. A time limit or the low-speed limit
  // ending the exchange gives an error (or BodyError) with the code ETIMEDOUT.
  Result<HTTPResponse> send(const HTTPRequest& req, const SendOptions& options = {});

  // The error for a failed exchange of `req`, worded as `send` words its own.
  Error requestError(const HTTPRequest& req, std::string_view reason, int code = 0) const;

 private:
  void* acquire();
  void release(void* handle);

  std::mutex poolMu_;
  std::vector<void*> pool_;  // idle curl handles; each keeps its own live connections
};

}  // namespace sw
