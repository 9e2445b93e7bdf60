#include "kube/rest_transport.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "base/log.h"

namespace sw {
namespace {

struct Exchange {
  CURL* handle;
  HttpResponse* response;
  const std::function<void(std::string_view)>* sink;
  bool discardWarnings;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
  if (x->sink != nullptr && *x->sink && status >= 200 && status <= 299) {
    (*x->sink)(std::string_view(data, len));
  } else {
    x->response->body.append(data, len);
  }
  return len;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool headerIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// A warning header reads `299 - "text"`; the text is what a person needs to see.
std::string warningText(std::string_view value) {
  size_t q = value.find('"');
  size_t r = value.rfind('"');
  if (q != std::string_view::npos && r > q) return std::string(value.substr(q + 1, r - q - 1));
  return std::string(value);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a redirect or an interim answer) starts a new set of headers.
    x->response->contentType.clear();
  } else if (headerIs(line, "content-type")) {
    x->response->contentType = trim(line.substr(13));
  } else if (headerIs(line, "warning") && !x->discardWarnings) {
    log::warn("{}", warningText(trim(line.substr(8))));
  }
  return len;
}

std::string goMethodName(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

std::string envFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v == nullptr || *v == '\0') v = std::getenv(b);
  return v != nullptr ? v : "";
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::shared_ptr<RestTransport>> RestTransport::create(const KubeConfig& config) {
  KubeConfig c = config;
  // A bare host:port means HTTPS, as in the cluster's own tools.
  if (c.server.find("://") == std::string::npos) c.server = "https://" + c.server;
  if (c.server.rfind("https://", 0) != 0 && c.server.rfind("http://", 0) != 0) {
    return fail(fmt::format("unsupported scheme in the server address {}", quote(config.server)));
  }
  globalInit();
  return std::shared_ptr<RestTransport>(new RestTransport(std::move(c)));
}

RestTransport::RestTransport(KubeConfig config)
    : config_(std::move(config)) {
  while (!config_.server.empty() && config_.server.back() == '/') config_.server.pop_back();
  // Loopback is never sent through a proxy, as the standard library of the cluster's own tools does.
  noProxy_ = envFirst("NO_PROXY", "no_proxy");
  if (!noProxy_.empty()) noProxy_ += ",";
  noProxy_ += "localhost,127.0.0.1,::1";
}

RestTransport::~RestTransport() {
  for (void* h : pool_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* RestTransport::acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!pool_.empty()) {
      void* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void RestTransport::release(void* handle) {
  std::lock_guard<std::mutex> lock(poolMu_);
  pool_.push_back(handle);
}

Result<HttpResponse> RestTransport::send(const HttpRequest& request) { return send(request, nullptr); }

Result<HttpResponse> RestTransport::send(const HttpRequest& request,
                                         const std::function<void(std::string_view)>& sink) {
  std::string url = config_.server + request.path;
  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) return fail(fmt::format("{} {}: cannot create an HTTP handle", goMethodName(request.method), quote(url)));
  // Reset keeps the handle's live connections, so requests reuse them.
  curl_easy_reset(h);

  HttpResponse response;
  Exchange x{h, &response, &sink, config_.discardWarnings};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  if (config_.insecureSkipTLSVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config_.caData.empty()) {
      curl_blob ca{config_.caData.data(), config_.caData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
  }
  if (!config_.clientCertData.empty()) {
    // Certificate and key go to the TLS library from memory: the key is never written to a file.
    curl_blob cert{config_.clientCertData.data(), config_.clientCertData.size(), CURL_BLOB_COPY};
    curl_blob key{config_.clientKeyData.data(), config_.clientKeyData.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
  }

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Accept: " + request.accept).c_str());
  headers = curl_slist_append(headers, "User-Agent: sablewirectl");
  // Large bodies would otherwise wait for a 100-continue round trip first.
  headers = curl_slist_append(headers, "Expect:");
  if (!request.contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
  std::string auth;
  if (!config_.token.empty()) {
    auth = "Authorization: Bearer " + config_.token;
    headers = curl_slist_append(headers, auth.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method != "DELETE") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (!auth.empty()) std::memset(auth.data(), 0, auth.size());
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    // A broken connection is not kept for the next request.
    curl_easy_cleanup(h);
    return fail(fmt::format("{} {}: {}", goMethodName(request.method), quote(url), reason));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  release(h);
  return response;
}

}  // namespace sw
