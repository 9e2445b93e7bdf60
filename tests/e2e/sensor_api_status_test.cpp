// `sensor status` through the real binary against the Sensor API stand-in: output, streams, exit status.
#include <gtest/gtest.h>

#include "e2e/fixtures/sensor_api/sensor_api_fixture.h"
#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

using nlohmann::json;
using testfixture::SensorAPIFixture;

// Holds a double quote and a backslash, so the password has to be escaped in YAML and JSON; its
// escaped text therefore differs from its raw text, and the trace-level test searches for both.
const std::string kPassword = "st\"atus-pa\\ss";

// One API fixture serves the whole suite and each test starts from a reset. Tests that loop over
// cases must reset it themselves, because SetUp runs once per test, not once per case.
class SensorStatusCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new SensorAPIFixture(kPassword); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override { fixture_->reset(); }

  // An empty endpoint selects the shared fixture's own, so this may be called only between
  // SetUpTestSuite and TearDownTestSuite; the pointer is null outside them.
  static Sandbox sandbox(const std::string& endpoint = "") {
    Sandbox sb;
    // dump() adds the surrounding quotes and the escapes, and YAML reads the result as a
    // double-quoted scalar. Pasted in raw, the password would reach the tool only by luck of
    // YAML's plain-scalar rules.
    std::string settings = "sensor:\n  api:\n    password: " + json(kPassword).dump() +
                           "\n    endpoint: " + (endpoint.empty() ? fixture_->endpoint() : endpoint) + "\n";
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {settings, 0600};
    return sb;
  }

  static SensorAPIFixture* fixture_;
};

SensorAPIFixture* SensorStatusCommand::fixture_ = nullptr;

// Labels are padded to 20 columns before the colon. Services that the API reports as "Running"
// appear here as "Ok", while the JSON and YAML reports keep the API's word.
const char* kTable =
    "System Information:\n"
    "  Name                : sensor-one\n"
    "  UID                 : 5f0c3a9e\n"
    "  DMISerial           : DMI-42\n"
    "  Platform            : linux\n"
    "  Architecture        : x86_64\n"
    "  OSName              : Debian GNU/Linux\n"
    "  OSVersion           : 12\n"
    "  KernelVersion       : 6.1.0\n"
    "  NetworkAddressV4    : 10.0.0.5\n"
    "Core Services:\n"
    "  zeek                : Ok\n"
    "  suricata            : Ok\n"
    "Exporters:\n"
    "  vector              : Ok\n";

TEST_F(SensorStatusCommand, HealthySystemPrintsTheReportAndSucceeds) {
  RunResult t = runTool({"sensor", "status"}, sandbox());
  EXPECT_EQ(t.status, 0) << t.err;
  // Compared whole, so the heading's blank lines and the one line feed after the table are part of
  // the contract.
  EXPECT_EQ(t.out, std::string("\nSablewire System Status\n\n") + kTable + "\n");
  EXPECT_EQ(t.err.find("FATAL"), std::string::npos) << t.err;

  RunResult j = runTool({"sensor", "status", "-o", "json"}, sandbox());
  EXPECT_EQ(j.status, 0) << j.err;
  // rfind with position 0 matches only at the very start. This is an ASSERT because the substr
  // below would throw on output shorter than three characters.
  ASSERT_EQ(j.out.rfind("{\n  \"SystemInformation\": {\n    \"name\": \"sensor-one\",", 0), 0u) << j.out;
  EXPECT_EQ(j.out.substr(j.out.size() - 3), "}\n\n") << "the report's own line feed, then the command's";
  // The parser tolerates the trailing line feeds but throws on any other text, so this also shows
  // that nothing else was written to standard output.
  json parsed = json::parse(j.out);
  EXPECT_EQ(parsed["Exporters"][0], json({{"name", "vector"}, {"status", "Running"}}));

  RunResult y = runTool({"sensor", "status", "--out", "yaml"}, sandbox());
  EXPECT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(y.out.rfind("SystemInformation:\n  name: sensor-one\n  uid: 5f0c3a9e\n  dmiserial: DMI-42\n", 0),
            0u)
      << y.out;
  EXPECT_NE(y.out.find("\nExporters:\n  - name: vector\n    status: Running\n\n"), std::string::npos)
      << y.out;
}

TEST_F(SensorStatusCommand, UnhealthySystemPrintsTheReportThenFails) {
  // zeek carries no group and is expected under Core Services; vector names its group. One service
  // in "Error" is enough to make the system unhealthy.
  fixture_->setState(
      {{"services", json::array({{{"app", "zeek"}, {"status", "Running"}},
                                 {{"app", "vector"}, {"group", "Exporters"}, {"status", "Error"}}})}});
  // "tabular" asks by name for the layout that the healthy test gets without -o.
  RunResult r = runTool({"sensor", "status", "-o", "tabular"}, sandbox());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("Core Services:\n  zeek                : Ok\nExporters:\n  vector              : Failed\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("FATAL system not healthy"), std::string::npos) << r.err;
}

TEST_F(SensorStatusCommand, FailuresGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string endpoint;
    json override;
    // Compared exactly: it pins how much was printed before the failure. The table heading is out
    // before a bad services answer is noticed, whereas the failing JSON and YAML runs leave
    // standard output empty.
    const char* out;
    // Only a part of standard error, so text that varies can be left out: the refused connection's
    // message stops before the port, which is picked at run time. The oversized body is 70 << 20 =
    // 73400320 bytes, above the 67108864 the message names.
    const char* err;
  } cases[] = {
      // The format is judged after the API answered: the empty report is still printed.
      {{"sensor", "status", "-o", "xml"}, "", nullptr, "\n", "FATAL unsupported output type"},
      {{"sensor", "status", "-o", "json"},
       "https://127.0.0.1:" + std::to_string(testfixture::unusedLoopbackPort()),
       nullptr,
       "",
       "FATAL problem getting auth token: could not retrieve auth token: POST \"https://127.0.0.1:"},
      {{"sensor", "status"},
       "",
       {{"path", "/api/system/status/services/"}, {"body", "[{\"status\": 7}]"}},
       "\nSablewire System Status\n\n",
       "FATAL error getting system status services: error unmarshalling response: cannot unmarshal number"},
      {{"sensor", "status", "-o", "json"},
       "",
       {{"path", "/api/system/status/information/"}, {"body", "null"}},
       "",
       "FATAL error getting system status information: error unmarshalling response: got null"},
      {{"sensor", "status", "-o", "yaml"},
       "",
       {{"path", "/api/auth/token/login/"}, {"action", "huge"}, {"size", 70 << 20}},
       "",
       "FATAL problem getting auth token: error reading resp body: response body exceeds the limit of "
       "67108864 "
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    fixture_->reset();
    // A null override leaves the fixture's normal answers in place.
    if (!c.override.is_null()) fixture_->addOverride(c.override);
    RunResult r = runTool(c.args, sandbox(c.endpoint));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(SensorStatusCommand, ColourOnlyOnATerminalWithoutNoColorOrDumbTerm) {
  struct Case {
    // Written as env(1) arguments: "-u NAME" removes a variable, "NAME=value" sets one. Removing
    // NO_COLOR keeps a value inherited from the test runner from deciding the result.
    std::vector<std::string> env;
    bool coloured;
  } cases[] = {
      {{"-u", "NO_COLOR", "TERM=xterm"}, true},
      {{"NO_COLOR=", "TERM=xterm"}, false},
      {{"-u", "NO_COLOR", "TERM=dumb"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    Sandbox sb = sandbox();
    sb.env = c.env;
    // script(1) gives the tool a terminal as standard output.
    RunResult r = runInSandbox({"script", "-qec", toolPath() + " sensor status", "/dev/null"}, sb);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Without this, a run that printed no services would pass the uncoloured cases.
    EXPECT_NE(r.out.find("zeek"), std::string::npos) << r.out;
    // Compares two booleans, so the green "Ok" must be present when coloured is true and absent
    // when it is false.
    EXPECT_EQ(r.out.find("\x1b[32mOk\x1b[0m") != std::string::npos, c.coloured) << r.out;
  }
  // A file as standard output is never coloured.
  Sandbox plain = sandbox();
  // The same environment as the coloured case above, leaving the kind of standard output as the
  // only difference.
  plain.env = {"-u", "NO_COLOR", "TERM=xterm"};
  RunResult r = runTool({"sensor", "status"}, plain);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// The stand-in quotes what it refuses: an expired token in its 401 answer, a wrong password in its 400
// answer. Whatever the tool makes of those answers, neither secret reaches its output, even at trace level.
TEST_F(SensorStatusCommand, NeitherPasswordNorTokenReachesAnyOutputAtTraceLevel) {
  // state changes how the service behaves as a whole, override replaces the answer of one path;
  // null leaves either alone.
  struct Case {
    const char* name;
    json state;
    json override;
    int status;
    const char* err;
  } cases[] = {
      {"healthy", nullptr, nullptr, 0, ""},
      {"server error",
       nullptr,
       {{"path", "/api/system/status/services/"}, {"status", 500}, {"body", "boom"}},
       1,
       "FATAL"},
      {"expired token echoed", {{"token_mode", "expired"}}, nullptr, 1, "FATAL"},
      {"refused password echoed",
       {{"password", "the-service-has-another"}},
       nullptr,
       1,
       "FATAL problem getting auth token: failed to authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_->reset();
    if (!c.state.is_null()) fixture_->setState(c.state);
    if (!c.override.is_null()) fixture_->addOverride(c.override);
    RunResult r = runTool({"sensor", "status", "-vv", "-o", "json"}, sandbox());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;

    // The password also as a JSON answer quotes it.
    std::string quoted = json(kPassword).dump();
    // Takes off the outer quotes but keeps the escapes: 13 raw characters become 17 when quoted,
    // and 15 are kept. A search for the raw form alone would miss a password echoed inside JSON.
    std::vector<std::string> secrets{kPassword, quoted.substr(1, quoted.size() - 2)};
    // The tokens are taken from the requests the fixture recorded, so this must run after the tool
    // and before the next reset.
    for (const auto& req : fixture_->requests()) {
      std::string auth = SensorAPIFixture::header(req, "Authorization");
      // Drops the six characters in front of the token. Left in, a token printed without that
      // prefix would go unnoticed.
      if (!auth.empty()) secrets.push_back(auth.substr(6));
    }
    // Every case but the refused login got a token and sent it.
    EXPECT_EQ(secrets.size() > 2, c.state.is_null() || !c.state.contains("password"));
    // The list starts with the two password forms, so a size above 2 means that at least one token
    // is searched for; otherwise the token check could pass without testing anything.
    for (const auto& s : secrets) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << s;
      EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace sw::e2e
