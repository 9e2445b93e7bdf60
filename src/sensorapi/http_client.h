// The HTTP plumbing of the Sensor API client: one libcurl handle, requests as plain records.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sw {

// A request that has been built but not sent; the Sensor API client hands these out and sends them.
struct HTTPRequest {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;  // sent in this order
  std::string Body;

  // The value of the first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
  void setHeader(const std::string& name, const std::string& value);
};

struct HTTPResponse {
  long StatusCode = 0;
  std::string Body;
  // Set when the status line and headers arrived but the body could not be read whole
  // (connection reset, stalled transfer, body over the size limit).
  std::optional<Error> BodyError;
};

// Builds a request after checking that the method is an HTTP token and the URL parses.
// The URL is kept as given: no slash is added or removed.
Result<HTTPRequest> newRequest(std::string method, std::string url, std::string body = {});

// Appends `key=value` to the URL's query, re-encoding the whole query sorted by key.
std::string addQueryParameter(const std::string& url, const std::string& key, const std::string& value);

// One connection-reusing HTTP client. It talks to the Sensor's local ingress only, whose
// certificate is self-signed: peer verification is off and no proxy is consulted.
class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // A peer that never accepts, or stops sending, must not hang a command forever.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  long LowSpeedLimit = 1;  // bytes per second; below it for LowSpeedTime, the transfer is abandoned
  std::chrono::seconds LowSpeedTime{120};
  size_t MaxBodyBytes = size_t{64} << 20;

  // Sends the request. Fails only when no response arrived (refused, unreachable, TLS failure, stalled
  // before the headers). With `readBody` false the body is not read at all once the headers arrived.
  Result<HTTPResponse> send(const HTTPRequest& req, bool readBody = true);

 private:
  void* handle_ = nullptr;  // CURL*
};

}  // namespace sw
