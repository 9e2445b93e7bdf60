// The Sensor API client against the HTTPS stand-in: request shapes, token cache, status rules, faults.
#include "sensorapi/sensor_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "e2e/fixtures/sensor_api/sensor_api_fixture.h"

namespace sw {
namespace {

using nlohmann::json;
using testfixture::SensorAPIFixture;

// Quotes, a backslash, control characters, HTML specials and a non-ASCII letter: all must survive the login
// body.
const std::string kPassword = "pa\"ss\\wo\x01rd\t<&>\xc3\xa9";

class SensorAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new SensorAPIFixture(kPassword); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override { fixture_->reset(); }

  static std::unique_ptr<SensorAPI> client(const std::string& endpoint = "") {
    auto c = std::make_unique<SensorAPI>(endpoint.empty() ? fixture_->endpoint() : endpoint, kPassword);
    // Short limits keep the stalled-peer cases quick.
    c->Client.ConnectTimeout = std::chrono::seconds(5);
    c->Client.LowSpeedTime = std::chrono::seconds(1);
    c->Client.MaxBodyBytes = size_t{1} << 20;
    return c;
  }

  static std::string tokenFrom(const json& request) {
    std::string auth = SensorAPIFixture::header(request, "Authorization");
    return auth.rfind("Token ", 0) == 0 ? auth.substr(6) : "";
  }

  static SensorAPIFixture* fixture_;
};

SensorAPIFixture* SensorAPITest::fixture_ = nullptr;

TEST_F(SensorAPITest, EachOperationSendsItsMethodPathHeadersAndBody) {
  auto api = client();
  auto token = api->GetAuthToken();
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_FALSE(token->empty());

  ASSERT_TRUE(api->Healthcheck());
  ASSERT_TRUE(api->GetConfiguration(*token));
  ASSERT_TRUE(api->PostConfiguration(*token, R"({"Site::x": "1"})"));
  ASSERT_TRUE(api->GetSystemStatusInformation(*token));
  ASSERT_TRUE(api->GetSystemStatusServices(*token));

  struct Expect {
    const char* method;
    const char* target;
    const char* contentType;
    bool withToken;
  } expected[] = {
      {"POST", "/api/auth/token/login/", "application/json; chartset=UTF-8", false},
      {"GET", "/api/system/healthcheck?sensor-api=1", "application/json; chartset=UTF-8", false},
      {"GET", "/api/configuration/", "application/json", true},
      {"POST", "/api/configuration/", "application/json; chartset=UTF-8", true},
      {"GET", "/api/system/status/information/", "application/json", true},
      {"GET", "/api/system/status/services/", "application/json", true},
  };
  json reqs = fixture_->requests();
  ASSERT_EQ(reqs.size(), std::size(expected)) << reqs.dump(1);
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& r = reqs[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.target);
    EXPECT_EQ(r["method"], e.method);
    EXPECT_EQ(r["target"], e.target);
    EXPECT_EQ(SensorAPIFixture::header(r, "Content-Type"), e.contentType);
    if (e.withToken) {
      EXPECT_EQ(SensorAPIFixture::header(r, "Authorization"), "Token " + *token);
    } else {
      EXPECT_FALSE(SensorAPIFixture::hasHeader(r, "Authorization"));
    }
  }

  // The login body: exact member order and spacing, the password a properly escaped JSON string.
  std::string login = reqs[0]["body"];
  EXPECT_EQ(login.rfind(R"({"username": "admin", "password": ")", 0), 0u) << login;
  json parsed = json::parse(login);
  EXPECT_EQ(parsed["password"], kPassword);
  EXPECT_EQ(reqs[3]["body"], R"({"Site::x": "1"})");
}

TEST_F(SensorAPITest, EndpointIsJoinedByPlainConcatenation) {
  auto api = client(fixture_->endpoint() + "/");
  auto health = api->Healthcheck();
  ASSERT_TRUE(health) << health.error().message();
  auto token = api->GetAuthToken();
  ASSERT_TRUE(token) << token.error().message();
  json reqs = fixture_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], "//api/system/healthcheck?sensor-api=1");
  EXPECT_EQ(reqs[1]["target"], "//api/auth/token/login/");
}

TEST_F(SensorAPITest, NewAPIRequestLogsInOnceAndSendsNothingElse) {
  auto api = client();
  auto req = api->NewAPIRequest("POST", "/api/configuration/?format=softsensor&dryRun=true", R"({"a":"1"})");
  ASSERT_TRUE(req) << req.error().message();
  auto again = api->NewAPIRequest("GET", "/api/configuration/", "");
  ASSERT_TRUE(again) << again.error().message();

  json reqs = fixture_->requests();
  ASSERT_EQ(reqs.size(), 1u) << "only the login goes out while building";
  EXPECT_EQ(reqs[0]["path"], "/api/auth/token/login/");

  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->URL, fixture_->endpoint() + "/api/configuration/?format=softsensor&dryRun=true");
  EXPECT_EQ(req->header("Content-Type"), "application/json; chartset=UTF-8");
  EXPECT_EQ(req->header("Authorization").rfind("Token ey", 0), 0u);
  EXPECT_EQ(req->header("Authorization"), again->header("Authorization"));

  ASSERT_TRUE(api->SendRequest(*req));
  auto sent = fixture_->requestsTo("/api/configuration/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "/api/configuration/?format=softsensor&dryRun=true");
  EXPECT_EQ(sent[0]["body"], R"({"a":"1"})");
  EXPECT_EQ(SensorAPIFixture::header(sent[0], "Authorization"), req->header("Authorization"));
}

TEST_F(SensorAPITest, CachedTokenIsRenewedOnlyWhenExpiredOrNotYetValid) {
  struct Case {
    const char* mode;
    size_t logins;  // over two NewAPIRequest calls
  } cases[] = {{"valid", 1}, {"expired", 2}, {"not_yet_valid", 2}, {"future_iat", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fixture_->reset();
    fixture_->setState({{"token_mode", c.mode}});
    auto api = client();
    auto first = api->NewAPIRequest("GET", "/api/configuration/", "");
    ASSERT_TRUE(first) << first.error().message();
    auto second = api->NewAPIRequest("GET", "/api/configuration/", "");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(fixture_->requestsTo("/api/auth/token/login/").size(), c.logins);
    EXPECT_EQ(first->header("Authorization") != second->header("Authorization"), c.logins == 2);
  }
}

TEST_F(SensorAPITest, CachedTokenThatIsNotAJWTFailsWithoutSending) {
  fixture_->setState({{"token_mode", "opaque"}});
  auto api = client();
  ASSERT_TRUE(api->NewAPIRequest("GET", "/api/configuration/", ""));
  auto r = api->NewAPIRequest("GET", "/api/configuration/", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token contains an invalid number of segments");
  EXPECT_EQ(fixture_->requests().size(), 1u);
}

TEST_F(SensorAPITest, FailedRenewalReportsWithoutCauseAndKeepsTrying) {
  fixture_->setState({{"token_mode", "expired"}});
  auto api = client();
  ASSERT_TRUE(api->NewAPIRequest("GET", "/api/configuration/", ""));
  fixture_->setState({{"password", "changed"}});
  auto r = api->NewAPIRequest("GET", "/api/configuration/", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to refresh token");
  EXPECT_EQ(r.error().cause(), nullptr);
  // The old, still expired token stays cached, so the next call logs in again.
  fixture_->setState({{"password", kPassword}, {"token_mode", "valid"}});
  EXPECT_TRUE(api->NewAPIRequest("GET", "/api/configuration/", ""));
  EXPECT_EQ(fixture_->requestsTo("/api/auth/token/login/").size(), 3u);
}

// Runs one operation and gives its error text, or "" on success.
using Op = std::function<std::string(SensorAPI&)>;

template <class R>
std::string errorText(const R& r) {
  return r ? "" : r.error().message();
}

const Op kLogin = [](SensorAPI& a) { return errorText(a.GetAuthToken()); };
const Op kHealth = [](SensorAPI& a) { return errorText(a.Healthcheck()); };
const Op kGetConfig = [](SensorAPI& a) { return errorText(a.GetConfiguration("t")); };
const Op kPostConfig = [](SensorAPI& a) { return errorText(a.PostConfiguration("t", "{}")); };
const Op kInformation = [](SensorAPI& a) { return errorText(a.GetSystemStatusInformation("t")); };
const Op kServices = [](SensorAPI& a) { return errorText(a.GetSystemStatusServices("t")); };
const Op kSend = [](SensorAPI& a) {
  auto req = newRequest("POST", a.APIEndpoint + "/api/configuration/?format=softsensor", "{}");
  return req ? errorText(a.SendRequest(*req)) : req.error().message();
};

struct AnswerCase {
  const char* name;
  Op op;
  const char* path;
  json override;      // merged into {"path": path}
  std::string error;  // exact text; "" for success
};

TEST_F(SensorAPITest, StatusCodeRulesOfEachOperation) {
  AnswerCase cases[] = {
      {"login 201",
       kLogin,
       "/api/auth/token/login/",
       {{"status", 201}, {"json", {{"auth_token", "x"}}}},
       "failed to authenticate"},
      {"login 500", kLogin, "/api/auth/token/login/", {{"status", 500}}, "failed to authenticate"},
      {"health 204",
       kHealth,
       "/api/system/healthcheck",
       {{"status", 204}},
       "health check not OK, status code: 204, body: "},
      {"health 503",
       kHealth,
       "/api/system/healthcheck",
       {{"status", 503}, {"body", "down"}},
       "health check not OK, status code: 503, body: down"},
      {"config 204", kGetConfig, "/api/configuration/", {{"status", 204}}, ""},
      {"config 299", kGetConfig, "/api/configuration/", {{"status", 299}, {"body", "{}"}}, ""},
      {"config 300", kGetConfig, "/api/configuration/", {{"status", 300}}, "failed to authenticate"},
      {"config 401", kGetConfig, "/api/configuration/", {{"status", 401}}, "failed to authenticate"},
      {"post 202", kPostConfig, "/api/configuration/", {{"status", 202}}, ""},
      {"post 404",
       kPostConfig,
       "/api/configuration/",
       {{"status", 404}},
       "failed get an appropriate response: '404'"},
      {"post 302 without location",
       kPostConfig,
       "/api/configuration/",
       {{"status", 302}},
       "failed get an appropriate response: '302'"},
      {"information 403",
       kInformation,
       "/api/system/status/information/",
       {{"status", 403}},
       "failed to authenticate"},
      {"services 500",
       kServices,
       "/api/system/status/services/",
       {{"status", 500}},
       "failed to authenticate"},
      {"send 500",
       kSend,
       "/api/configuration/",
       {{"status", 500}, {"body", "boom"}},
       "failure status code received, 500 boom"},
      {"send 201", kSend, "/api/configuration/", {{"status", 201}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->reset();
    json o = c.override;
    o["path"] = c.path;
    fixture_->addOverride(o);
    auto api = client();
    EXPECT_EQ(c.op(*api), c.error);
  }
}

TEST_F(SensorAPITest, AnswerTextInErrorsIsMadePrintable) {
  // Escapes that retitle the terminal, clear it and draw a prompt on a line of its own.
  AnswerCase cases[] = {
      {"health 503",
       kHealth,
       "/api/system/healthcheck",
       // Split where a hex escape would take the next letter along.
       {{"status", 503}, {"body", std::string("\x1b]0;owned\x07") + "down\r\n$ \xc2\x9b" + "1m"}},
       "health check not OK, status code: 503, body: ?]0;owned?down??$ ?1m"},
      {"send 500",
       kSend,
       "/api/configuration/",
       {{"status", 500}, {"body", "\x1b[2Jboom\n"}},
       "failure status code received, 500 ?[2Jboom?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->reset();
    json o = c.override;
    o["path"] = c.path;
    fixture_->addOverride(o);
    auto api = client();
    EXPECT_EQ(c.op(*api), c.error);
  }
}

TEST_F(SensorAPITest, BadBodiesAndBrokenTransfersEndInTheirErrors) {
  const std::string huge = std::to_string(2 << 20);
  AnswerCase cases[] = {
      {"login malformed",
       kLogin,
       "/api/auth/token/login/",
       {{"body", R"({"auth_token": "eyJsecret)"}},
       "error unmarshalling response: json: syntax error at line 1, column 26"},
      {"login null",
       kLogin,
       "/api/auth/token/login/",
       {{"body", "null"}},
       "error unmarshalling response: got null where a authTokenResponse object was expected"},
      {"login wrong type",
       kLogin,
       "/api/auth/token/login/",
       {{"json", {{"auth_token", 5}}}},
       "error unmarshalling response: cannot unmarshal number into field authTokenResponse.auth_token of "
       "type "
       "string"},
      {"login array",
       kLogin,
       "/api/auth/token/login/",
       {{"body", "[]"}},
       "error unmarshalling response: cannot unmarshal array into a authTokenResponse object"},
      {"login without token", kLogin, "/api/auth/token/login/", {{"body", R"({"other": 1})"}}, ""},
      {"information null",
       kInformation,
       "/api/system/status/information/",
       {{"body", "null"}},
       "error unmarshalling response: got null where a SystemStatusInformationResponse object was expected"},
      {"information wrong type",
       kInformation,
       "/api/system/status/information/",
       {{"json", {{"platform", true}}}},
       "error unmarshalling response: cannot unmarshal bool into field "
       "SystemStatusInformationResponse.platform "
       "of type string"},
      {"services null", kServices, "/api/system/status/services/", {{"body", "null"}}, ""},
      {"services object",
       kServices,
       "/api/system/status/services/",
       {{"body", R"({"name": "x"})"}},
       "error unmarshalling response: cannot unmarshal object into a list of SystemStatusServicesResponse"},
      {"services wrong member",
       kServices,
       "/api/system/status/services/",
       {{"body", R"([{"status": 1}])"}},
       "error unmarshalling response: cannot unmarshal number into field SystemStatusServicesResponse.status "
       "of "
       "type string"},
      {"services nested too deep",
       kServices,
       "/api/system/status/services/",
       {{"body", std::string(200000, '[')}},
       "error unmarshalling response: json: line 1, column 1001: exceeded max depth of 1000"},
      {"login huge",
       kLogin,
       "/api/auth/token/login/",
       {{"action", "huge"}, {"size", std::stoi(huge)}},
       "error reading resp body: response body exceeds the limit of 1048576 bytes"},
      {"config huge",
       kGetConfig,
       "/api/configuration/",
       {{"action", "huge"}, {"size", std::stoi(huge)}},
       "error reading resp body: response body exceeds the limit of 1048576 bytes"},
      // The post's answer body is never read, so neither its size nor its breakage matters.
      {"post huge", kPostConfig, "/api/configuration/", {{"action", "huge"}, {"size", std::stoi(huge)}}, ""},
      {"post reset", kPostConfig, "/api/configuration/", {{"action", "reset"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->reset();
    json o = c.override;
    o["path"] = c.path;
    fixture_->addOverride(o);
    auto api = client();
    EXPECT_EQ(c.op(*api), c.error);
  }
}

TEST_F(SensorAPITest, ResetsStallsAndSilentPeersFailWithTheOperationsPhrase) {
  struct Case {
    const char* name;
    Op op;
    const char* path;
    json override;
    const char* prefix;
    // The trickle before a stall keeps the averaged speed above 1 byte/s for a few seconds; a higher floor
    // makes the stall show within the one-second window.
    long lowSpeedLimit = 1;
  } cases[] = {
      {"login reset mid-body",
       kLogin,
       "/api/auth/token/login/",
       {{"action", "reset"}},
       "error reading resp body: "},
      {"health reset mid-body",
       kHealth,
       "/api/system/healthcheck",
       {{"action", "reset"}},
       "failed to read health check response body: "},
      {"send reset mid-body",
       kSend,
       "/api/configuration/",
       {{"action", "reset"}},
       "error reading resp body: "},
      {"information stalls mid-body",
       kInformation,
       "/api/system/status/information/",
       {{"action", "stall_body"}, {"delay", 30}},
       "error reading resp body: Operation too slow",
       1000},
      {"services never answers",
       kServices,
       "/api/system/status/services/",
       {{"delay", 30}},
       "could not get configuration: GET "},
      {"login closed unanswered",
       kLogin,
       "/api/auth/token/login/",
       {{"action", "close"}},
       "could not retrieve auth token: POST "},
      {"health closed unanswered",
       kHealth,
       "/api/system/healthcheck",
       {{"action", "close"}},
       "error sending health check requset: GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->reset();
    json o = c.override;
    o["path"] = c.path;
    fixture_->addOverride(o);
    auto api = client();
    api->Client.LowSpeedLimit = c.lowSpeedLimit;
    std::string err = c.op(*api);
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(err.find("partial"), std::string::npos) << "a broken body is not quoted: " << err;
  }
}

TEST_F(SensorAPITest, RefusedConnectionGivesEachOperationsTransportError) {
  std::string endpoint = "https://127.0.0.1:" + std::to_string(testfixture::unusedLoopbackPort());
  struct Case {
    Op op;
    const char* prefix;
  } cases[] = {
      {kLogin, "could not retrieve auth token: POST \""},
      {kHealth, "error sending health check requset: GET \""},
      {kGetConfig, "could not get configuration: GET \""},
      {kPostConfig, "could not post configuration data: POST \""},
      {kInformation, "could not get configuration: GET \""},
      {kServices, "could not get configuration: GET \""},
      {kSend, "failed to send request: POST \""},
  };
  for (const auto& c : cases) {
    auto api = client(endpoint);
    std::string err = c.op(*api);
    EXPECT_EQ(err.rfind(c.prefix + endpoint, 0), 0u) << err;
  }
  auto api = client(endpoint);
  auto r = api->NewAPIRequest("GET", "/api/configuration/", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to refresh token");
}

TEST_F(SensorAPITest, UnparsableEndpointFailsWhileBuilding) {
  auto api = client("https://exa mple.com:443");
  EXPECT_EQ(kLogin(*api).rfind(
                "error building request: parse \"https://exa mple.com:443/api/auth/token/login/\": ", 0),
            0u)
      << kLogin(*api);
  EXPECT_EQ(kHealth(*api).rfind("error building health request: parse ", 0), 0u) << kHealth(*api);
  EXPECT_EQ(kGetConfig(*api).rfind("parse ", 0), 0u) << kGetConfig(*api);
  EXPECT_EQ(kPostConfig(*api).rfind("parse ", 0), 0u) << kPostConfig(*api);
}

TEST_F(SensorAPITest, RedirectsAreFollowed) {
  fixture_->addOverride({{"path", "/api/system/healthcheck"},
                         {"status", 301},
                         {"headers", {{"Location", "/api/system/healthcheck/moved"}}},
                         {"times", 1}});
  fixture_->addOverride({{"path", "/api/system/healthcheck/moved"}, {"status", 200}});
  auto api = client();
  auto st = api->Healthcheck();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(fixture_->requests().size(), 2u);
}

// The password goes to the endpoint's login path and nowhere else; no call leaves the endpoint's scheme,
// host and port, whatever a redirect says.
TEST_F(SensorAPITest, RedirectsStayOnTheEndpointAndNeverCarryThePassword) {
  const std::string port = std::to_string(fixture_->port());
  const std::string base = fixture_->endpoint();
  struct Case {
    const char* name;
    Op op;
    std::vector<json> overrides;     // each merged with nothing; paths are absolute
    std::string error;               // exact text, or a prefix when it ends in "..."
    std::vector<std::string> paths;  // the requests the stand-in saw, in order
  } cases[] = {
      {"login redirected on the same host",
       kLogin,
       {{{"path", "/api/auth/token/login/"},
         {"status", 307},
         {"headers", {{"Location", "/api/auth/login2/"}}}},
        {{"path", "/api/auth/login2/"}, {"json", {{"auth_token", "x"}}}}},
       "failed to authenticate",
       {"/api/auth/token/login/"}},
      {"login redirected to plain http",
       kLogin,
       {{{"path", "/api/auth/token/login/"},
         {"status", 302},
         {"headers", {{"Location", "http://127.0.0.1:" + port + "/api/auth/token/login/"}}}}},
       "failed to authenticate",
       {"/api/auth/token/login/"}},
      {"health redirected to another host name",
       kHealth,
       {{{"path", "/api/system/healthcheck"},
         {"status", 301},
         {"headers", {{"Location", "https://localhost:" + port + "/api/system/healthcheck/moved"}}}},
        {{"path", "/api/system/healthcheck/moved"}}},
       "error sending health check requset: GET \"" + base +
           "/api/system/healthcheck?sensor-api=1\": redirect to another scheme or host refused: "
           "https://localhost:" +
           port + "/api/system/healthcheck/moved",
       {"/api/system/healthcheck"}},
      {"configuration read redirected to another scheme",
       kGetConfig,
       {{{"path", "/api/configuration/"},
         {"status", 302},
         {"headers", {{"Location", "http://127.0.0.1:" + port + "/api/configuration/"}}}}},
       "could not get configuration: GET \"" + base +
           "/api/configuration/\": redirect to another scheme or host refused: ...",
       {"/api/configuration/"}},
      {"configuration post moved on the same host keeps method and body",
       kPostConfig,
       {{{"path", "/api/configuration/"},
         {"status", 307},
         {"headers", {{"Location", "/api/configuration/v2/"}}},
         {"times", 1}},
        {{"path", "/api/configuration/v2/"}, {"status", 201}}},
       "",
       {"/api/configuration/", "/api/configuration/v2/"}},
      {"endless redirects",
       kHealth,
       {{{"path", "/api/system/healthcheck"},
         {"status", 302},
         {"headers", {{"Location", "/api/system/healthcheck"}}}}},
       "error sending health check requset: GET \"" + base +
           "/api/system/healthcheck\": stopped after 10 redirects",
       std::vector<std::string>(11, "/api/system/healthcheck")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->reset();
    for (const auto& o : c.overrides) fixture_->addOverride(o);
    auto api = client();
    std::string err = c.op(*api);
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    std::vector<std::string> seen;
    for (const auto& r : fixture_->requests()) seen.push_back(r["path"]);
    EXPECT_EQ(seen, c.paths);
  }
  // The repeated post went as it was.
  fixture_->reset();
  fixture_->addOverride({{"path", "/api/configuration/"},
                         {"status", 308},
                         {"headers", {{"Location", "/api/configuration/v2/"}}},
                         {"times", 1}});
  fixture_->addOverride({{"path", "/api/configuration/v2/"}, {"status", 200}});
  ASSERT_TRUE(client()->PostConfiguration("t", R"({"Site::x": "2"})"));
  auto moved = fixture_->requestsTo("/api/configuration/v2/");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["method"], "POST");
  EXPECT_EQ(moved[0]["body"], R"({"Site::x": "2"})");
  EXPECT_EQ(SensorAPIFixture::header(moved[0], "Authorization"), "Token t");
}

TEST_F(SensorAPITest, LineBreaksInATokenCannotAddHeaders) {
  auto api = client();
  EXPECT_EQ(kGetConfig(*api), "failed to authenticate");
  auto r = api->GetConfiguration("stolen\r\nX-Injected: yes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not get configuration: GET \"" + fixture_->endpoint() +
                "/api/configuration/\": invalid header field value for \"Authorization\"");
  // Only the first, ordinary call reached the stand-in.
  EXPECT_EQ(fixture_->requests().size(), 1u);
}

TEST_F(SensorAPITest, UserInformationInTheEndpointStaysOutOfErrors) {
  std::string hostPort = "127.0.0.1:" + std::to_string(testfixture::unusedLoopbackPort());
  auto api = client("https://admin:url-pass-1@" + hostPort);
  for (const Op& op : {kLogin, kHealth, kGetConfig, kPostConfig, kInformation, kServices, kSend}) {
    std::string err = op(*api);
    EXPECT_NE(err.find("\"https://" + hostPort + "/api/"), std::string::npos) << err;
    EXPECT_EQ(err.find("url-pass-1"), std::string::npos) << err;
    EXPECT_EQ(err.find("admin"), std::string::npos) << err;
  }
  auto unparsable = client("https://admin:url-pass-1@exa mple.com");
  std::string err = kLogin(*unparsable);
  EXPECT_EQ(err.rfind("error building request: parse \"https://exa mple.com/api/auth/token/login/\": ", 0),
            0u)
      << err;
}

// The stand-in refuses an expired or not yet valid token as the real service does, so a client that
// renews its cached token but sends the stale one is caught; its refusal quotes the token, which must
// come out of any message redacted.
TEST_F(SensorAPITest, StaleTokensAreRefusedAndRenewedOnesAccepted) {
  for (const char* mode : {"expired", "not_yet_valid"}) {
    SCOPED_TRACE(mode);
    fixture_->reset();
    fixture_->setState({{"token_mode", mode}});
    auto api = client();
    auto stale = api->NewAPIRequest("POST", "/api/configuration/?format=softsensor", "{}");
    ASSERT_TRUE(stale) << stale.error().message();
    std::string token = stale->header("Authorization").substr(6);
    auto refused = api->SendRequest(*stale);
    ASSERT_FALSE(refused);
    std::string err = refused.error().message();
    EXPECT_EQ(err.rfind("failure status code received, 401 ", 0), 0u) << err;
    ASSERT_NE(err.find(token), std::string::npos) << "the stand-in quotes the token it refused: " << err;
    std::string logged = log::redact(err);
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"token\": \"[REDACTED]\""), std::string::npos) << logged;

    fixture_->setState({{"token_mode", "valid"}});
    auto renewed = api->NewAPIRequest("POST", "/api/configuration/?format=softsensor", "{}");
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_NE(renewed->header("Authorization"), stale->header("Authorization"));
    EXPECT_TRUE(api->SendRequest(*renewed));
    EXPECT_EQ(fixture_->requestsTo("/api/auth/token/login/").size(), 2u);
  }
}

TEST_F(SensorAPITest, PasswordAndTokensAreRedactedAndKeptOutOfErrors) {
  auto api = NewSensorAPI(fixture_->endpoint(), kPassword);
  auto token = api->GetAuthToken();
  ASSERT_TRUE(token);
  std::string line = log::redact("password " + kPassword + " token " + *token);
  EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  EXPECT_EQ(line.find(*token), std::string::npos) << line;

  // A server that refuses the login and one that echoes garbage: neither error carries a credential.
  fixture_->addOverride(
      {{"path", "/api/auth/token/login/"}, {"body", "{\"auth_token\": \"" + *token}, {"times", 1}});
  auto garbled = api->GetAuthToken();
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message().find(token->substr(0, 10)), std::string::npos)
      << garbled.error().message();
  fixture_->setState({{"password", "other"}});
  auto refused = api->GetAuthToken();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to authenticate");
}

}  // namespace
}  // namespace sw
