// URL helpers of the HTTP client: what a message may show of a URL, and when two URLs share an origin.
#include "http/url.h"

#include <gtest/gtest.h>

#include "http/http_client.h"

namespace sw {
namespace {

TEST(URLText, UserInformationNeverReachesAMessage) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://admin:pw@127.0.0.1:443/api/x", "https://127.0.0.1:443/api/x"},
      {"https://admin@h/api", "https://h/api"},
      {"http://:pw@h", "http://h"},
      // Typed without percent-encoding: '@' and '/' inside the password.
      {"https://admin:p@ss/w0rd@h:1/api?x=a@b", "https://h:1/api?x=a@b"},
      {"ftp://u:p@h:6443", "ftp://h:6443"},
      {"//u:p@h/x", "//h/x"},
      {"https://h/api?user=a@b", "https://h/api?user=a@b"},
      {"https://h", "https://h"},
      {"not a url", "not a url"},
      {"https://exa mple:pw@h x", "https://h x"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.url), c.shown) << c.url;

  // Errors of the client name the URL the same way, also when the URL does not parse.
  EXPECT_EQ(newRequest("GET", "https://u:s3cret@h:99999/").error().message().find("s3cret"),
            std::string::npos);
  HTTPClient client;
  HTTPRequest req{
      "GET", "https://u:s3cret@127.0.0.1:1/x", {{"Authorization", "Token a\r\nX-Injected: 1"}}, ""};
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "GET \"https://127.0.0.1:1/x\": invalid header field value for \"Authorization\"");
}

TEST(URLText, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://h:443/a", "https://h/b?c", true}, {"https://H/a", "https://h:443/", true},
      {"https://u:p@h/a", "https://h/b", true},   {"https://h/a", "http://h/a", false},
      {"https://h:8443/a", "https://h/a", false}, {"https://127.0.0.1/a", "https://localhost/a", false},
      {"https://h/a", "/relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace sw
