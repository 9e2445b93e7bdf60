// The one HTTPS transport to the API server, shared by every client role and safe for concurrent use.
// It does not limit the request rate: each client on it keeps its own limit, as the cluster's own
// client libraries do.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/kubeconfig.h"

namespace sw {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE
  std::string path;            // absolute path with its query, e.g. /api/v1/namespaces/a/pods?labelSelector=x%3Dy
  std::string body;
  std::string contentType;  // empty: no body type sent
  std::string accept = "application/json";
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string contentType;
};

class RestTransport {
 public:
  // Checks the configuration and keeps it; no connection is made yet.
  static Result<std::shared_ptr<RestTransport>> create(const KubeConfig& config);
  ~RestTransport();
  RestTransport(const RestTransport&) = delete;
  RestTransport& operator=(const RestTransport&) = delete;

  // One request, the whole answer collected. The error is a transport failure ("Get \"URL\": reason");
  // HTTP error statuses come back as responses.
  Result<HttpResponse> send(const HttpRequest& request);
  // The same, with a success answer's body handed to `sink` piece by piece as it arrives (followed
  // logs); an error answer's body is collected in the response as usual.
  Result<HttpResponse> send(const HttpRequest& request, const std::function<void(std::string_view)>& sink);

  const std::string& server() const { return config_.server; }
  // The rate limit that each client on this transport keeps to.
  double qps() const { return config_.qps; }
  int burst() const { return config_.burst; }

 private:
  explicit RestTransport(KubeConfig config);
  void* acquire();
  void release(void* handle);

  KubeConfig config_;
  std::string noProxy_;
  std::mutex poolMu_;
  std::vector<void*> pool_;  // idle curl handles; each keeps its own live connections
};

}  // namespace sw
