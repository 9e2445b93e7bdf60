// Configuration exchange with the Sensor: soft-sensor file conversion, the soft-sensor push, get and put.
#include "deploy/configuration_exchange.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"
#include "e2e/fixtures/sensor_api/sensor_api_fixture.h"
#include "sensorapi/sensor_api.h"

namespace sw {
namespace {

using nlohmann::json;
using Options = std::map<std::string, std::string>;
using testfixture::SensorAPIFixture;

// An upgrade carries every option of the running configuration: one number among the texts once made the
// whole configuration fall back to the bundle's defaults.
TEST(CarriedOptions, EveryScalarIsCarriedAndNothingElseCostsTheRest) {
  ::testing::internal::CaptureStderr();
  auto got = carriedOptions(
      R"({"telemetry.api.key": 7, "a": "text", "ratio": 0.5, "on": true, "nested": {"x": 1}, "list": [1],
          "none": null, "big": 12345678901234})");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().message();
  // Numbers and booleans arrive as their JSON text: 7 becomes "7" and true becomes "true". The
  // large integer must keep all its digits, without an exponent. The object, the array and the
  // null are absent, yet do not make the call fail.
  EXPECT_EQ(*got, (Options{{"telemetry.api.key", "7"},
                           {"a", "text"},
                           {"ratio", "0.5"},
                           {"on", "true"},
                           {"big", "12345678901234"}}));
  for (const char* skipped : {"'nested'", "'list'", "'none'"}) {
    EXPECT_NE(err.find(std::string("not carrying option ") + skipped), std::string::npos) << err;
  }
  // The log names only what was left behind; an option that was carried must not be mentioned.
  EXPECT_EQ(err.find("'a'"), std::string::npos) << err;
  // A JSON array, a JSON string and a truncated object: a document that is not an object fails as
  // a whole, unlike a single odd option. rfind with position 0 tests for the prefix, as the
  // parser's own detail follows it.
  for (const char* bad : {"[1]", "\"x\"", "{"}) {
    auto r = carriedOptions(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("could not unmarshal config: ", 0), 0u) << r.error().message();
  }
}

// The name reaches up to the last "::" and on to the next blank; the rest after the blanks is the
// value. "A::b c::d e" therefore gives "A::b c::d" and "e", and "Site::a x::y" is all name with an
// empty value. Only a # in the first column starts a comment.
TEST(SoftSensorConversion, LinesBecomeOptionsAsThePatternReadsThem) {
  struct Case {
    const char* name;
    // A std::string, so each case can be passed as the complete contents of a file.
    std::string file;
    Options want;
  } cases[] = {
      {"later line wins, comment skipped",
       "Site::log_level   debug\n# Site::x 1\nSite::log_level info\n",
       {{"Site::log_level", "info"}}},
      {"name runs to the last ::", "A::b c::d e", {{"A::b c::d", "e"}}},
      {"name without value", "Site::flag", {{"Site::flag", ""}}},
      {"no :: is ignored", "just some words\n\nkey value\n", {}},
      {"leading blanks stay in the name", "  Site::x 1", {{"  Site::x", "1"}}},
      {"a blank before # is not a comment", " # Site::x 1", {{" # Site::x", "1"}}},
      {"CRLF keeps the carriage return",
       "Site::a 1\r\nSite::b two words\r\n",
       {{"Site::a", "1\r"}, {"Site::b", "two words\r"}}},
      {"name alone before CR", "Site::flag\r\n", {{"Site::flag", ""}}},
      {"trailing blanks kept, tabs separate", "Site::a\t\t x y  \n", {{"Site::a", "x y  "}}},
      {"vertical tab is part of the name", "Site::a\vb c", {{"Site::a\vb", "c"}}},
      {"value may hold ::", "Site::a x::y", {{"Site::a x::y", ""}}},
      {"colons run together", "a:::b c", {{"a:::b", "c"}}},
      {"empty file", "", {}},
      {"no final newline needed", "X::y z", {{"X::y", "z"}}},
  };
  for (const auto& c : cases) {
    auto got = ConvertSoftSensorConfigFile(c.file);
    // The case name is streamed because all cases run through this one loop and a failure would
    // not show which one it was.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

class ConfigurationExchangeTest : public ::testing::Test {
 protected:
  // One API fixture serves the whole suite; SetUp brings it back to its initial state, so tests do
  // not depend on their order.
  static void SetUpTestSuite() { fixture_ = new SensorAPIFixture("exchange-pw"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override {
    fixture_->reset();
    // A new client for each test, because a client keeps its token and one from an earlier test
    // would hide the login. The password has to match the one the fixture was created with.
    sensor_.SensorAPIClient = NewSensorAPI(fixture_->endpoint(), "exchange-pw");
  }

  static SensorAPIFixture* fixture_;
  Sensor sensor_;
};

SensorAPIFixture* ConfigurationExchangeTest::fixture_ = nullptr;

TEST_F(ConfigurationExchangeTest, SoftSensorPushCarriesAtMostOneQueryOption) {
  // Each row gives the two flags, the exact request target and the log line expected with it, null
  // meaning none. With both flags set, dryRun wins and skipIncompatible is neither sent nor
  // logged.
  struct Case {
    bool dryRun, skipIncompatible;
    const char* target;
    const char* logLine;
  } cases[] = {
      {false, false, "/api/configuration/?format=softsensor", nullptr},
      {true, false, "/api/configuration/?format=softsensor&dryRun=true",
       "dry-run supplied, configuration will not be applied"},
      {false, true, "/api/configuration/?format=softsensor&skipIncompatible=true",
       "skip-incompatible supplied, invalid configuration will be skipped"},
      {true, true, "/api/configuration/?format=softsensor&dryRun=true",
       "dry-run supplied, configuration will not be applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each round needs an empty request record, since exactly one post is expected below.
    fixture_->reset();
    sensor_.SensorAPIClient = NewSensorAPI(fixture_->endpoint(), "exchange-pw");
    sensor_.SoftSensorConfig = {{"Site::b", "2"}, {"Site::a", "x<y"}};
    // The field order here is skipIncompatible, then dryRun, the reverse of Case. Swapping them
    // would still compile, as both are bool.
    sensor_.DeploymentOptions = {c.skipIncompatible, c.dryRun};
    testing::internal::CaptureStderr();
    Status st = handleSoftSensorConfig(sensor_);
    std::string logs = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().message();

    auto posts = fixture_->requestsTo("/api/configuration/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["method"], "POST");
    // requestsTo selects by path alone, so the query string has to be checked separately on the
    // full target.
    EXPECT_EQ(posts[0]["target"], c.target);
    EXPECT_EQ(posts[0]["body"], R"({"Site::a":"x\u003cy","Site::b":"2"})");
    EXPECT_EQ(SensorAPIFixture::header(posts[0], "Content-Type"), "application/json; chartset=UTF-8");
    EXPECT_EQ(fixture_->softSensorPosts().size(), 1u);
    if (c.logLine) {
      EXPECT_NE(logs.find(c.logLine), std::string::npos) << logs;
    } else {
      // "supplied" occurs in both log lines, so its absence rules out either of them.
      EXPECT_EQ(logs.find("supplied"), std::string::npos) << logs;
    }
  }
}

TEST_F(ConfigurationExchangeTest, SoftSensorPushFailuresKeepTheConfigurationOutOfTheError) {
  sensor_.SoftSensorConfig = {{"Site::secret_option", "do-not-print-me"}};
  // The override makes the fixture refuse the push, and its body must reappear in the error after
  // the status code.
  fixture_->addOverride({{"path", "/api/configuration/"}, {"status", 400}, {"body", "rejected"}});
  Status st = handleSoftSensorConfig(sensor_);
  ASSERT_FALSE(st);
  // The exact comparison proves that the error holds the status and the answer but nothing of the
  // options that were sent.
  EXPECT_EQ(st.error().message(),
            "could not hydrate config files: failure status code received, 400 rejected");

  // A fresh client has no cached token, so it must log in, which the changed password refuses.
  fixture_->reset();
  fixture_->setState({{"password", "changed"}});
  sensor_.SensorAPIClient = NewSensorAPI(fixture_->endpoint(), "exchange-pw");
  Status login = handleSoftSensorConfig(sensor_);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "failed to create api request: failed to refresh token");
  EXPECT_EQ(login.error().message().find("do-not-print-me"), std::string::npos);
  // The login failed first, so the configuration must never have been posted.
  EXPECT_TRUE(fixture_->requestsTo("/api/configuration/").empty());
}

TEST_F(ConfigurationExchangeTest, HandleConfigPostsTheEmptyObjectWithTheGivenToken) {
  // handleConfig takes the token from its caller, so the test fetches one and then looks for that
  // same token in the header.
  auto token = sensor_.SensorAPIClient->GetAuthToken();
  ASSERT_TRUE(token);
  ASSERT_TRUE(handleConfig(sensor_, *token));
  auto posts = fixture_->requestsTo("/api/configuration/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], "{}");
  EXPECT_EQ(SensorAPIFixture::header(posts[0], "Authorization"), "Token " + *token);

  fixture_->addOverride({{"path", "/api/configuration/"}, {"status", 500}});
  Status st = handleConfig(sensor_, *token);
  ASSERT_FALSE(st);
  // This path reports only the status, without the response body that the soft-sensor push
  // includes.
  EXPECT_EQ(st.error().message(),
            "could not hydrate config files: failed get an appropriate response: '500'");
}

TEST_F(ConfigurationExchangeTest, PutPrintsSuccessOnlyAfterThePostSucceeded) {
  std::ostringstream out;
  Status ok = PutConfiguration(sensor_, R"({"Site::log_level": "debug"})", out);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(out.str(), "success\n");
  auto posts = fixture_->requestsTo("/api/configuration/");
  ASSERT_EQ(posts.size(), 1u);
  // The blank after the colon survives, which shows that the text is posted as given and not
  // parsed and written again.
  EXPECT_EQ(posts[0]["body"], R"({"Site::log_level": "debug"})");

  // The two places a put can fail, the post itself and the login before it, each with its own
  // prefix in the error.
  struct Case {
    const char* path;
    json override;
    const char* error;
  } cases[] = {
      {"/api/configuration/",
       {{"status", 404}},
       "could not hydrate the config with configuration data: failed get an appropriate response: '404'"},
      {"/api/auth/token/login/", {{"status", 403}}, "problem getting auth token: failed to authenticate"},
  };
  for (const auto& c : cases) {
    fixture_->reset();
    // A copy, because the cases are iterated as const and the path still has to be added to the
    // override.
    json o = c.override;
    o["path"] = c.path;
    fixture_->addOverride(o);
    std::ostringstream failed;
    Status st = PutConfiguration(sensor_, "{}", failed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Callers may take "success" as the result, so a failed put must leave the stream empty.
    EXPECT_EQ(failed.str(), "");
  }
}

TEST_F(ConfigurationExchangeTest, GetReturnsTheTextUnparsedOrTheWrappedError) {
  // The override is limited to one use, so the second get below reaches the fixture's regular
  // configuration. Text that is not JSON must come back unchanged.
  fixture_->addOverride({{"path", "/api/configuration/"}, {"body", "not json at all"}, {"times", 1}});
  auto raw = GetConfiguration(sensor_);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, "not json at all");

  auto real = GetConfiguration(sensor_);
  ASSERT_TRUE(real);
  EXPECT_EQ(json::parse(*real)["Site::log_level"], "info");

  fixture_->addOverride({{"path", "/api/configuration/"}, {"status", 401}});
  auto denied = GetConfiguration(sensor_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "could not get configuration: failed to authenticate");

  // A separate Sensor pointing at a port nobody listens on, so the connection itself fails while
  // fetching the token, before any configuration request.
  Sensor unreachable;
  unreachable.SensorAPIClient = NewSensorAPI(
      "https://127.0.0.1:" + std::to_string(testfixture::unusedLoopbackPort()), "pw-unreachable");
  auto refused = GetConfiguration(unreachable);
  ASSERT_FALSE(refused);
  // Only the beginning is compared, since what follows "POST " contains details that change from
  // run to run, such as the chosen port.
  EXPECT_EQ(
      refused.error().message().rfind("problem getting auth token: could not retrieve auth token: POST ", 0),
      0u)
      << refused.error().message();
}

}  // namespace
}  // namespace sw
