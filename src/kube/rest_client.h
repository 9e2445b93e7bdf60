// Object requests (get, list, create, update, apply, delete, streamed reads) over the shared transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/rate_limiter.h"
#include "kube/resource_ref.h"
#include "kube/rest_transport.h"

namespace sw {

struct DeleteOptions {
  std::string propagationPolicy;              // "Foreground", "Background", "Orphan"; empty: server default
  std::optional<int64_t> gracePeriodSeconds;  // unset: the object's own grace period
};

struct ApplyOptions {
  std::string fieldManager;
  bool force = false;
  bool dryRun = false;  // dryRun=All: the server answers as the write would and stores nothing
};

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::optional<std::chrono::milliseconds> timeout;
};

class RestClient {
 public:
  // Requests keep to the transport's configured rate, counted for this client alone.
  explicit RestClient(std::shared_ptr<RestTransport> transport)
      : transport_(std::move(transport)), limiter_(transport_->qps(), transport_->burst()) {}
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // `timeout` bounds the whole exchange (a wait's read must end with the wait).
  Result<nlohmann::json> get(const ResourceRef& r, std::string_view ns, std::string_view name,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // `labelSelector` empty: every object of the namespace (or cluster).
  Result<nlohmann::json> list(const ResourceRef& r, std::string_view ns, std::string_view labelSelector = {});
  Result<nlohmann::json> list(const ResourceRef& r, std::string_view ns, const ListOptions& options);
  Result<nlohmann::json> create(const ResourceRef& r, std::string_view ns, const nlohmann::json& object);
  Result<nlohmann::json> update(const ResourceRef& r, std::string_view ns, std::string_view name,
                                const nlohmann::json& object);
  // Server-side apply of `body` (JSON text, which is valid YAML for the apply patch type).
  Result<nlohmann::json> apply(const ResourceRef& r, std::string_view ns, std::string_view name,
                               std::string body, const ApplyOptions& options);
  Status remove(const ResourceRef& r, std::string_view ns, std::string_view name,
                const DeleteOptions& options);

  // GET of `path`, JSON answer decoded; for discovery documents and anything without a ResourceRef.
  Result<nlohmann::json> getPath(const std::string& path, const std::string& accept = "application/json");
  // GET of `path` with the body handed to `sink` as it arrives; HTTP errors come back as errors.
  Status stream(const std::string& path, const std::function<void(std::string_view)>& sink);

  RestTransport& transport() { return *transport_; }

 private:
  Result<nlohmann::json> exchange(const HttpRequest& request);
  std::shared_ptr<RestTransport> transport_;
  RateLimiter limiter_;
};

// The decoded body of a success answer, or the server's error.
Result<nlohmann::json> decodeAnswer(const HttpResponse& response);

}  // namespace sw
