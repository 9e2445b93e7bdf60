#include "http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/curl_library.h"
#include "http/url.h"

namespace sw {
namespace {

using Clock = std::chrono::steady_clock;

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A header value may hold visible characters, spaces and tabs; a line break would end the header
// and start another one of the sender's choosing.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string findHeader(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string envFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v == nullptr || *v == '\0') v = std::getenv(b);
  return v != nullptr ? v : "";
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

struct Transfer {
  size_t maxBody;
  bool readBody;
  const std::function<void(std::string_view)>* sink;
  std::string body;
  HTTPHeaders headers;
  long status = 0;
  bool headersDone = false;  // the headers of a final (non-1xx) answer are complete
  bool overLimit = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Interim (1xx) answers come before the final one; each status line starts a new set of headers.
    t->headersDone = false;
    t->headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = t->status >= 200;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->readBody) return CURL_WRITEFUNC_ERROR;
  if (t->sink != nullptr && *t->sink && t->status >= 200 && t->status <= 299) {
    (*t->sink)(std::string_view(data, len));
    return len;
  }
  // With compression offered these are decoded bytes, so the cap bounds memory, not wire size.
  if (t->body.size() + len > t->maxBody) {
    t->overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

}  // namespace

std::string HTTPRequest::header(std::string_view name) const { return findHeader(Headers, name); }

void HTTPRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : Headers) {
    if (equalFold(k, name)) {
      v = value;
      return;
    }
  }
  Headers.emplace_back(name, value);
}

std::string HTTPResponse::header(std::string_view name) const { return findHeader(Headers, name); }

Result<HTTPRequest> newRequest(std::string method, std::string url, std::string body) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) return fail(fmt::format("invalid method {}", quote(method)));
  auto lib = curlLibrary();
  if (!lib) return fail(lib.error());
  const CurlLibrary& c = **lib;
  CURLU* u = c.url();
  if (u == nullptr) return fail("out of memory");
  CURLUcode rc = c.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  c.url_cleanup(u);
  if (rc != CURLUE_OK)
    return fail(fmt::format("parse {}: {}", quote(withoutUserInfo(url)), c.url_strerror(rc)));
  HTTPRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

HTTPClient::HTTPClient() = default;

HTTPClient::~HTTPClient() {
  // Handles exist only once the library was loaded.
  if (pool_.empty()) return;
  const CurlLibrary& c = **curlLibrary();
  for (void* h : pool_) c.easy_cleanup(static_cast<CURL*>(h));
}

void* HTTPClient::acquire() {
  auto lib = curlLibrary();
  if (!lib) return nullptr;
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!pool_.empty()) {
      void* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  return (*lib)->easy_init();
}

void HTTPClient::release(void* handle) {
  std::lock_guard<std::mutex> lock(poolMu_);
  pool_.push_back(handle);
}

Error HTTPClient::requestError(const HTTPRequest& req, std::string_view reason, int code) const {
  std::string method = req.Method;
  if (Wording == MethodWording::Capitalized) {
    for (size_t i = 0; i < method.size(); ++i) {
      auto c = static_cast<unsigned char>(method[i]);
      method[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
  }
  return Error(fmt::format("{} {}: {}", method, quote(withoutUserInfo(req.URL)), reason), code);
}

Result<HTTPResponse> HTTPClient::send(const HTTPRequest& original, const SendOptions& options) {
  std::optional<std::chrono::milliseconds> limit = options.Timeout;
  if (TotalTimeout > std::chrono::milliseconds(0) && (!limit || TotalTimeout < *limit)) limit = TotalTimeout;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  HTTPRequest req = original;
  auto failure = [&](std::string_view reason, int code = 0) { return fail(requestError(req, reason, code)); };
  for (const auto& [k, v] : req.Headers) {
    if (!isToken(k)) return failure(fmt::format("invalid header field name {}", quote(k)));
    // The value is not quoted: it is often a credential.
    if (!isFieldValue(v)) return failure(fmt::format("invalid header field value for {}", quote(k)));
  }

  for (int redirects = 0;; ++redirects) {
    long timeoutMs = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return failure("time limit reached before the request was sent", ETIMEDOUT);
      timeoutMs = static_cast<long>(left);
    }
    auto lib = curlLibrary();
    if (!lib) return failure(lib.error().message());
    const CurlLibrary& c = **lib;
    auto* h = static_cast<CURL*>(acquire());
    if (h == nullptr) return failure("cannot create an HTTP handle");
    // Reset keeps the handle's live connections, so requests reuse them.
    c.easy_reset(h);

    Transfer t{MaxBodyBytes, options.ReadBody, options.Sink};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Headers) headers = c.slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip before a body.
    headers = c.slist_append(headers, "Expect:");

    c.easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are judged here, one hop at a time, never by libcurl.
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, LowSpeedLimit);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(LowSpeedTime.count()));
    if (timeoutMs > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (AcceptCompressed) c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    std::string noProxy;
    if (Proxy == ProxyPolicy::None) {
      // An empty proxy disables proxies, including those named by environment variables.
      c.easy_setopt(h, CURLOPT_PROXY, "");
    } else {
      // Loopback never goes through a proxy, as the standard library of the cluster's own tools does.
      noProxy = envFirst("NO_PROXY", "no_proxy");
      if (!noProxy.empty()) noProxy += ",";
      noProxy += "localhost,127.0.0.1,::1";
      c.easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    }

    if (!TLS.VerifyPeer) {
      c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!TLS.CAPEM.empty()) {
        curl_blob ca{TLS.CAPEM.data(), TLS.CAPEM.size(), CURL_BLOB_COPY};
        c.easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
        // libcurl adds its built-in bundle file and directory to a blob; the CA given must be the only
        // trust, or any certificate the host trusts would receive our credentials.
        c.easy_setopt(h, CURLOPT_CAINFO, nullptr);
        c.easy_setopt(h, CURLOPT_CAPATH, nullptr);
      }
    }
    if (!TLS.ClientCertPEM.empty()) {
      curl_blob cert{TLS.ClientCertPEM.data(), TLS.ClientCertPEM.size(), CURL_BLOB_COPY};
      curl_blob key{TLS.ClientKeyPEM.data(), TLS.ClientKeyPEM.size(), CURL_BLOB_COPY};
      c.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      c.easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      c.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      c.easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }

    bool hasBody = !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
    if (hasBody) {
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      c.easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      if (req.Method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    } else if (req.Method == "HEAD") {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.Method == "GET") {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }

    CURLcode rc = c.easy_perform(h);
    c.slist_free_all(headers);
    std::string location;
    if (char* loc = nullptr; c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) {
      location = loc;
    }
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(c.easy_strerror(rc));
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    if (rc == CURLE_OK) {
      release(h);
    } else {
      // A broken or abandoned connection is not kept for the next request.
      c.easy_cleanup(h);
    }

    int code = rc == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT : 0;
    if (rc != CURLE_OK && !t.headersDone) return failure(reason, code);
    // libcurl reports success when the peer closes in the middle of the head; a status line without the
    // rest is no answer (Go's client says the same in these words).
    if (!t.headersDone) return failure("unexpected EOF");
    HTTPResponse resp;
    resp.StatusCode = t.status;
    resp.Headers = std::move(t.headers);
    if (rc != CURLE_OK && !(!options.ReadBody && rc == CURLE_WRITE_ERROR)) {
      resp.BodyError = t.overLimit
                           ? Error(fmt::format("response body exceeds the limit of {} bytes", MaxBodyBytes))
                           : Error(reason, code);
    }
    resp.Body = std::move(t.body);

    bool follow = Redirects == RedirectPolicy::SameOrigin && options.FollowRedirects &&
                  isRedirect(resp.StatusCode) && !location.empty();
    if (!follow) return resp;
    if (!sameOrigin(req.URL, location)) {
      // The target is the peer's text.
      return failure(fmt::format("redirect to another scheme or host refused: {}",
                                 printable(withoutUserInfo(location))));
    }
    if (redirects >= MaxRedirects) return failure(fmt::format("stopped after {} redirects", MaxRedirects));
    // As browsers and Go's client do: 301, 302 and 303 turn a request with a body into a GET without
    // one; 307 and 308 repeat it as it was.
    if (resp.StatusCode <= 303 && req.Method != "GET" && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.clear();
    }
    req.URL = location;
  }
}

}  // namespace sw
