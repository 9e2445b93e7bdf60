#include "kube/rest_transport.h"

#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/utf8.h"
#include "http/url.h"

namespace sw {
namespace {

// A warning header reads `299 - "text"`; the text is what a person needs to see.
std::string warningText(std::string_view value) {
  size_t q = value.find('"');
  size_t r = value.rfind('"');
  if (q != std::string_view::npos && r > q) return std::string(value.substr(q + 1, r - q - 1));
  return std::string(value);
}

}  // namespace

Result<std::shared_ptr<RestTransport>> RestTransport::create(const KubeConfig& config) {
  KubeConfig c = config;
  // A bare host:port means HTTPS, as in the cluster's own tools.
  if (c.server.find("://") == std::string::npos) c.server = "https://" + c.server;
  if (c.server.rfind("https://", 0) != 0 && c.server.rfind("http://", 0) != 0) {
    return fail(
        fmt::format("unsupported scheme in the server address {}", quote(withoutUserInfo(config.server))));
  }
  return std::shared_ptr<RestTransport>(new RestTransport(std::move(c)));
}

RestTransport::RestTransport(KubeConfig config) : config_(std::move(config)) {
  while (!config_.server.empty() && config_.server.back() == '/') config_.server.pop_back();
  http_.TLS.VerifyPeer = !config_.insecureSkipTLSVerify;
  http_.TLS.CAPEM = config_.caData;
  http_.TLS.ClientCertPEM = config_.clientCertData;
  http_.TLS.ClientKeyPEM = config_.clientKeyData;
  http_.Proxy = ProxyPolicy::Environment;
  // The bearer token must not travel anywhere the server points; 3xx answers are errors to the caller.
  http_.Redirects = RedirectPolicy::Never;
  http_.Wording = MethodWording::Capitalized;
  http_.AcceptCompressed = true;
  http_.MaxBodyBytes = kMaxBodyBytes;
  // Under 1 byte a second over the stall limit: in effect, nothing arrived for that long. It matters to
  // streamed reads only; every other request is over well before.
  http_.LowSpeedLimit = 1;
  http_.LowSpeedTime = kStreamStallLimit;
}

void RestTransport::setTimeLimits(std::chrono::milliseconds request, std::chrono::seconds streamStall) {
  requestTimeout_ = request;
  http_.LowSpeedTime = streamStall;
}

Result<HttpResponse> RestTransport::send(const HttpRequest& request) { return send(request, nullptr); }

Result<HttpResponse> RestTransport::send(const HttpRequest& request,
                                         const std::function<void(std::string_view)>& sink) {
  HTTPRequest req{request.method, config_.server + request.path, {}, request.body};
  req.Headers.emplace_back("Accept", request.accept);
  req.Headers.emplace_back("User-Agent", "sablewirectl");
  if (!request.contentType.empty()) req.Headers.emplace_back("Content-Type", request.contentType);
  if (!config_.token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + config_.token);

  SendOptions options;
  options.Timeout = request.timeout;
  if (sink) {
    options.Sink = &sink;
  } else if (!options.Timeout || requestTimeout_ < *options.Timeout) {
    options.Timeout = requestTimeout_;
  }
  auto response = http_.send(req, options);
  for (auto& [name, value] : req.Headers) {
    if (name == "Authorization") std::memset(value.data(), 0, value.size());
  }
  if (!response) return fail(response.error());
  // An answer cut short or over the cap is no answer at all to the callers here.
  if (response->BodyError) {
    return fail(http_.requestError(req, response->BodyError->message(), response->BodyError->code()));
  }
  if (!config_.discardWarnings) {
    for (const auto& [name, value] : response->Headers) {
      if (strcasecmp(name.c_str(), "Warning") == 0) log::warn("{}", printable(warningText(value)));
    }
  }
  return HttpResponse{response->StatusCode, std::move(response->Body), response->header("Content-Type")};
}

}  // namespace sw
