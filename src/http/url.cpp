#include "http/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/curl_library.h"

namespace sw {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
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

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
  auto lib = curlLibrary();
  if (!lib) return std::nullopt;
  const CurlLibrary& c = **lib;
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    // CURLU_DEFAULT_PORT gives the scheme's port when the URL names none, so :443 and nothing compare equal.
    if (c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      for (std::string* s : {&o.scheme, &o.host}) {
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
      }
      out = std::move(o);
    }
    c.free(scheme);
    c.free(host);
    c.free(port);
  }
  c.url_cleanup(u);
  return out;
}

// Where the user information of `url` lies: [begin, at) with `at` the position of its closing '@'.
// Plain text work rather than a URL parser: the URLs that reach messages include ones no parser
// accepts (that is often why they are in a message), and those must lose their password too.
std::optional<std::pair<size_t, size_t>> userInfoSpan(const std::string& url) {
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  if (scheme == std::string::npos && url.rfind("//", 0) == 0) authority = 2;
  if (authority == 0) return std::nullopt;
  // The user information ends at the last '@' before the query: a password typed without
  // percent-encoding may hold '@' or '/'. A path with '@' in it (none of ours has one) would lose its
  // front in a message, which is the safe way to be wrong.
  size_t end = url.find_first_of("?#", authority);
  if (end == std::string::npos) end = url.size();
  if (end == authority) return std::nullopt;
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < authority) return std::nullopt;
  return std::make_pair(authority, at);
}

}  // namespace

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

std::string withoutUserInfo(const std::string& url) {
  auto span = userInfoSpan(url);
  if (!span) return url;
  return url.substr(0, span->first) + url.substr(span->second + 1);
}

std::string userInfoPassword(const std::string& url) {
  auto span = userInfoSpan(url);
  if (!span) return {};
  std::string info = url.substr(span->first, span->second - span->first);
  size_t colon = info.find(':');
  return colon == std::string::npos ? "" : info.substr(colon + 1);
}

bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = originOf(a);
  auto y = originOf(b);
  return x && y && *x == *y;
}

}  // namespace sw
