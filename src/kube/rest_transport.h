// The one HTTPS transport to the API server, shared by every client role and safe for concurrent use.
// It does not limit the request rate: each client on it keeps its own limit, as the cluster's own
// client libraries do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_client.h"
#include "kube/kubeconfig.h"

namespace sw {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE
  std::string path;  // absolute path with its query, e.g. /api/v1/namespaces/a/pods?labelSelector=x%3Dy
  std::string body;
  std::string contentType;  // empty: no body type sent
  std::string accept = "application/json";
  // Limit for the whole exchange. The transport's own request limit applies as well (the shorter wins),
  // except to a streamed read, which has only this and the stall limit.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string contentType;
};

class RestTransport {
 public:
  // Answers of the API server are decoded (they may come compressed) up to this many bytes. A list of
  // every object of a kind in a namespace of a single-node cluster stays far below it.
  static constexpr size_t kMaxBodyBytes = size_t{128} << 20;
  // Every request but a streamed read ends within this: the API server of a small single-node cluster
  // answers a get, list, apply or delete within seconds even while busy; a minute is left for a host under
  // load, and a server that accepts and never answers cannot hang a command.
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // A streamed read (a pod's log) that brings no byte for this long is given up. Logs can legitimately be
  // quiet for a while when followed; five minutes of silence from a peer is taken as a dead connection.
  static constexpr std::chrono::seconds kStreamStallLimit{300};

  // Checks the configuration and keeps it; no connection is made yet.
  static Result<std::shared_ptr<RestTransport>> create(const KubeConfig& config);
  RestTransport(const RestTransport&) = delete;
  RestTransport& operator=(const RestTransport&) = delete;

  // One request, the whole answer collected. The error is a transport failure ("Get \"URL\": reason"),
  // also for an answer cut short or over the size limit; HTTP error statuses come back as responses.
  Result<HttpResponse> send(const HttpRequest& request);
  // The same, with a success answer's body handed to `sink` piece by piece as it arrives (followed
  // logs); an error answer's body is collected in the response as usual.
  Result<HttpResponse> send(const HttpRequest& request, const std::function<void(std::string_view)>& sink);

  const std::string& server() const { return config_.server; }
  // The rate limit that each client on this transport keeps to.
  double qps() const { return config_.qps; }
  int burst() const { return config_.burst; }
  // The decoded-body cap; tests lower it.
  void setMaxBodyBytes(size_t n) { http_.MaxBodyBytes = n; }
  // The request limit and the stall limit of streamed reads; tests shorten them.
  void setTimeLimits(std::chrono::milliseconds request, std::chrono::seconds streamStall);

 private:
  explicit RestTransport(KubeConfig config);

  KubeConfig config_;
  HTTPClient http_;
  std::chrono::milliseconds requestTimeout_ = kRequestTimeout;
};

}  // namespace sw
