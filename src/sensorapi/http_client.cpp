/*
 * Builds HTTP requests as plain records and carries them out on one reused libcurl handle.
 * newRequest checks the method and URL without touching the network; send loads the record into
 * the handle, and libcurl calls onHeader and onBody while the transfer runs. Both callbacks write
 * to a Transfer on send's stack, whose flags then decide whether a failed transfer counts as no
 * response or as a response with a broken body. Each send resets and refills the handle without a
 * lock, so one client must not serve two threads at once.
 */
#include "sensorapi/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace sw {
namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value of a query: "a%2Fb+c" becomes "a/b c", as %2F gives 2 * 16 + 15 = 47. A
// '%' without two hex digits after it yields nothing.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The second digit sits at i + 2, so that index must exist: "%4" has size 2 and is refused
      // at i = 0.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works byte by byte, so "a b&c" becomes "a+b%26c". The unsigned type keeps isalnum within its
// defined range and gives bytes above 127 exactly two hex digits.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Either newRequest or the HTTPClient constructor may be the first to need libcurl, so both call
// this and the flag lets only one call through.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks record during one send. The status, sawLocation and headersDone describe the
// latest response of a redirect chain, because each status line sets them afresh.
struct Transfer {
  const size_t maxBody;
  const bool readBody;
  std::string body;
  long lastStatus = 0;
  bool sawLocation = false;
  bool headersDone = false;  // the headers of the response that is being delivered are complete
  bool overLimit = false;
};

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Receives one header line per call, for every response of a redirect chain. In "HTTP/1.1 200 OK"
// the first space is at 8, and the three characters from 9 give 200. A 302 with a Location leaves
// headersDone false, while a 302 without one is final because there is nothing to follow.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headersDone = false;
    t->sawLocation = false;
    auto sp = line.find(' ');
    t->lastStatus = sp == std::string_view::npos
                        ? 0
                        : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line.size() > 9 && equalFold(line.substr(0, 9), "location:")) {
    t->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // Interim (1xx) answers and redirects that will be followed are not the response.
    t->headersDone = t->lastStatus >= 200 && !(isRedirect(t->lastStatus) && t->sawLocation);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Body bytes come after the headers, so aborting here saves the download; send recognises the
  // resulting write error as intended.
  if (!t->readBody) return CURL_WRITEFUNC_ERROR;
  // Checked before the append, so the body never grows past the limit. The chunks received earlier
  // are kept and returned along with the error.
  if (t->body.size() + len > t->maxBody) {
    t->overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

}  // namespace

std::string HTTPRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// Replaces the first match in place, keeping its position and the spelling of its name; a new name
// goes to the end.
void HTTPRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : Headers) {
    if (equalFold(k, name)) {
      v = value;
      return;
    }
  }
  Headers.emplace_back(name, value);
}

Result<HTTPRequest> newRequest(std::string method, std::string url, std::string body) {
  if (method.empty()) method = "GET";
  if (!std::all_of(method.begin(), method.end(),
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return fail(fmt::format("invalid method {}", quote(method)));
  }
  globalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return fail("out of memory");
  // The flag lets schemes unknown to libcurl through the parse; the protocol lists set in send are
  // what restrict transfers to http and https.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(fmt::format("parse {}: {}", quote(url), curl_url_strerror(rc)));
  HTTPRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

std::string addQueryParameter(const std::string& url, const std::string& key, const std::string& value) {
  size_t hash = url.find('#');
  std::string beforeFragment = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  size_t q = beforeFragment.find('?');
  std::string base = beforeFragment.substr(0, q);
  std::string raw = q == std::string::npos ? "" : beforeFragment.substr(q + 1);

  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', start);
    std::string_view pair(raw.data() + start, (amp == std::string::npos ? raw.size() : amp) - start);
    // Pairs that are empty, contain ';' or hold a malformed escape are left out of the result. A
    // key without '=' comes back as "key=".
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      size_t eq = pair.find('=');
      auto k = queryUnescape(pair.substr(0, eq));
      auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (k && v) values[*k].push_back(*v);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  values[key].push_back(value);

  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  return base + "?" + encoded + fragment;
}

HTTPClient::HTTPClient() {
  globalInit();
  handle_ = curl_easy_init();
}

HTTPClient::~HTTPClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HTTPResponse> HTTPClient::send(const HTTPRequest& req, bool readBody) {
  auto* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return fail("could not create an HTTP client");
  // Resetting keeps the connection cache, so a run's requests share connections.
  curl_easy_reset(h);

  Transfer t{MaxBodyBytes, readBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Without this libcurl would collapse "/../" and "/./" in the path before sending it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // The Sensor's local ingress presents a self-signed certificate.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // An empty proxy disables proxies, including those named by environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, LowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(LowSpeedTime.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // POST, PUT and PATCH count as having a body even when it is empty, so they are sent with a body
  // of length 0.
  bool hasBody = !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (hasBody) {
    // The explicit size allows zero bytes inside the body. libcurl does not copy the data, so
    // req.Body must stay unchanged until the transfer ends. Setting the fields turns the request
    // into a POST, hence the override of the method name for others.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // libcurl reads this list during the transfer, so it can be freed only after it.
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  auto text = [&] { return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)); };
  HTTPResponse resp;
  resp.StatusCode = status;
  if (rc == CURLE_OK) {
    resp.Body = std::move(t.body);
    return resp;
  }
  // No final response arrived, as with a refused connection or a chain of more than 10 redirects.
  // Past this check a failure concerns the body only, and the status is still returned.
  if (!t.headersDone || status < 200) {
    return fail(fmt::format("{} {}: {}", req.Method, quote(req.URL), text()));
  }
  if (!readBody && rc == CURLE_WRITE_ERROR) return resp;
  if (t.overLimit) {
    resp.BodyError = Error(fmt::format("response body exceeds the limit of {} bytes", MaxBodyBytes));
  } else {
    resp.BodyError = Error(text());
  }
  resp.Body = std::move(t.body);
  return resp;
}

}  // namespace sw
