// The status report: grouping, health, the three renderings and the colour rule, against the API stand-in.
#include "sensorapi/status_report.h"

#include <gtest/gtest.h>

#include "e2e/fixtures/sensor_api/sensor_api_fixture.h"
#include "sensorapi/sensor_api.h"

namespace sw::report {
namespace {

using nlohmann::json;
using testfixture::SensorAPIFixture;

// The expected reports have no line for name, uid or extra, so extra shows that keys the report
// does not know are dropped. The serial carries <, > and & because JSON escapes these three while
// YAML and the table print them as they are.
const json kInformation = {
    {"name", ""},
    {"uid", ""},
    {"dmi-serial", "S<1>&"},
    {"platform", "linux"},
    {"architecture", "x86_64"},
    {"os.name", "Debian"},
    {"os.version", "12"},
    {"kernel.version", "6.1"},
    {"network.address.v4", "10.0.0.5"},
    {"extra", "ignored"},
};

// Name and app differ on purpose: the reports print app. The third entry has no group and is
// expected under Core Services. Vector is the only one not "Running", and that alone makes the
// whole system unhealthy.
const json kServices = json::array({
    {{"name", "zeek-pod"}, {"group", "Core"}, {"status", "Running"}, {"app", "zeek"}, {"message", "m"}},
    {{"name", "vector-pod"}, {"group", "Exporters"}, {"status", "Stopped"}, {"app", "vector"}},
    {{"name", "api-pod"}, {"status", "Running"}, {"app", "sensor-api"}},
});

class StatusReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new SensorAPIFixture("status-pw"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  // The reset comes first so that state or overrides of the preceding test do not answer this one.
  // Colour is a process-wide switch, set here and again in TearDown, which GoogleTest runs even
  // after a failed ASSERT, so the colour test cannot change what later tests print.
  void SetUp() override {
    fixture_->reset();
    sensor_.SensorAPIClient = NewSensorAPI(fixture_->endpoint(), "status-pw");
    setColourEnabled(false);
  }
  void TearDown() override { setColourEnabled(false); }

  // Static because SetUpTestSuite has no test object to store it in. The suite owns it through a
  // plain pointer, so TearDownTestSuite has to delete it.
  static SensorAPIFixture* fixture_;
  Sensor sensor_;
};

SensorAPIFixture* StatusReportTest::fixture_ = nullptr;

TEST_F(StatusReportTest, UnhealthyServiceStillGivesTheWholeReportInEveryFormat) {
  fixture_->setState({{"information", kInformation}, {"services", kServices}});

  StatusReport j = Status(sensor_, "json");
  // Buffer and Err are set together here: an unhealthy system is reported as an error, yet the
  // caller still gets the full text to print.
  ASSERT_TRUE(j.Buffer);
  ASSERT_TRUE(j.Err);
  EXPECT_EQ(j.Err->message(), "system not healthy");
  EXPECT_EQ(*j.Buffer, R"({
  "SystemInformation": {
    "dmi-serial": "S\u003c1\u003e\u0026",
    "platform": "linux",
    "architecture": "x86_64",
    "os.name": "Debian",
    "os.version": "12",
    "kernel.version": "6.1",
    "network.address.v4": "10.0.0.5"
  },
  "CoreServices": [
    {
      "name": "zeek",
      "status": "Running"
    },
    {
      "name": "sensor-api",
      "status": "Running"
    }
  ],
  "Exporters": [
    {
      "name": "vector",
      "status": "Stopped"
    }
  ]
}
)");

  StatusReport y = Status(sensor_, "yaml");
  ASSERT_TRUE(y.Buffer);
  EXPECT_EQ(y.Err->message(), "system not healthy");
  EXPECT_EQ(*y.Buffer, R"(SystemInformation:
  dmiserial: S<1>&
  platform: linux
  architecture: x86_64
  os.name: Debian
  os.version: "12"
  kernel.version: "6.1"
  network.address.v4: 10.0.0.5
CoreServices:
  - name: zeek
    status: Running
  - name: sensor-api
    status: Running
Exporters:
  - name: vector
    status: Stopped
)");

  StatusReport t = Status(sensor_, "tabular");
  ASSERT_TRUE(t.Buffer);
  EXPECT_EQ(t.Err->message(), "system not healthy");
  // Labels are padded to 20 places after a two-space indent: DMISerial has 9 letters and gets 11
  // spaces before the colon. The table turns Running into Ok and Stopped into Failed.
  EXPECT_EQ(*t.Buffer,
            "System Information:\n"
            "  DMISerial           : S<1>&\n"
            "  Platform            : linux\n"
            "  Architecture        : x86_64\n"
            "  OSName              : Debian\n"
            "  OSVersion           : 12\n"
            "  KernelVersion       : 6.1\n"
            "  NetworkAddressV4    : 10.0.0.5\n"
            "Core Services:\n"
            "  zeek                : Ok\n"
            "  sensor-api          : Ok\n"
            "Exporters:\n"
            "  vector              : Failed\n");
}

TEST_F(StatusReportTest, TableColoursWordsOnlyWhenColourIsOn) {
  fixture_->setState({{"services", kServices}});
  setColourEnabled(true);
  StatusReport t = Status(sensor_, "tabular");
  ASSERT_TRUE(t.Buffer);
  // 32 is green, 31 is red and 0 resets. The codes must sit tightly around the word, after the
  // padding, or the colon would shift. No information is set in this test, so sensor-one comes
  // from the fixture's own state.
  EXPECT_NE(t.Buffer->find("  zeek                : \x1b[32mOk\x1b[0m\n"), std::string::npos) << *t.Buffer;
  EXPECT_NE(t.Buffer->find("  vector              : \x1b[31mFailed\x1b[0m\n"), std::string::npos)
      << *t.Buffer;
  EXPECT_NE(t.Buffer->find("  Name                : sensor-one\n"), std::string::npos) << "labels stay plain";

  setColourEnabled(false);
  StatusReport plain = Status(sensor_, "tabular");
  EXPECT_EQ(plain.Buffer->find('\x1b'), std::string::npos);
}

TEST_F(StatusReportTest, ColourRule) {
  // A null noColor or term means the variable is unset. An empty noColor is still set and turns
  // colour off, as the second row shows. Only the whole word "dumb" does so for term: "dumber" and
  // an unset term keep colour, provided the output is a terminal.
  struct Case {
    const char* noColor;
    const char* term;
    bool terminal;
    bool colour;
  } cases[] = {
      {nullptr, "xterm", true, true},  {"", "xterm", true, false},       {"1", nullptr, true, false},
      {nullptr, "dumb", true, false},  {nullptr, "xterm", false, false}, {nullptr, nullptr, true, true},
      {nullptr, "dumber", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colourWanted(c.noColor, c.term, c.terminal), c.colour)
        << (c.noColor ? c.noColor : "(unset)") << " " << (c.term ? c.term : "(unset)") << " " << c.terminal;
  }
}

TEST_F(StatusReportTest, NoServicesIsHealthyWithEmptyLists) {
  fixture_->setState({{"services", json::array()}});
  StatusReport j = Status(sensor_, "json");
  EXPECT_FALSE(j.Err);
  // The formats differ on an empty list: JSON writes null, YAML writes [], and the table prints
  // the bare heading.
  EXPECT_NE(j.Buffer->find("\"CoreServices\": null,\n  \"Exporters\": null\n}\n"), std::string::npos)
      << *j.Buffer;
  EXPECT_NE(j.Buffer->find("\"name\": \"sensor-one\""), std::string::npos) << "name and uid present when set";

  StatusReport y = Status(sensor_, "yaml");
  EXPECT_FALSE(y.Err);
  EXPECT_NE(y.Buffer->find("\nCoreServices: []\nExporters: []\n"), std::string::npos) << *y.Buffer;
  EXPECT_NE(y.Buffer->find("  name: sensor-one\n"), std::string::npos);

  StatusReport t = Status(sensor_, "tabular");
  EXPECT_FALSE(t.Err);
  // Comparing everything from the heading to the end also proves that nothing follows Exporters.
  // Were the heading missing, substr would get npos and throw.
  EXPECT_EQ(t.Buffer->substr(t.Buffer->find("Core Services:")), "Core Services:\nExporters:\n");
}

TEST_F(StatusReportTest, FormatIsExactAndHealthOutranksIt) {
  fixture_->setState({{"services", json::array({{{"app", "a"}, {"status", "Running"}}})}});
  // Format names are matched with their case, so "JSON" is refused although "json" works. Buffer
  // is then present but empty, unlike after an API failure, where it is not set.
  StatusReport r = Status(sensor_, "JSON");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "unsupported output type");
  ASSERT_TRUE(r.Buffer);
  EXPECT_EQ(*r.Buffer, "");

  // Two errors apply at once: "running" in lower case does not count as "Running", and xml is no
  // known format. The health message is the one returned, and the text stays empty.
  fixture_->setState({{"services", json::array({{{"app", "a"}, {"status", "running"}}})}});
  StatusReport both = Status(sensor_, "xml");
  EXPECT_EQ(both.Err->message(), "system not healthy");
  EXPECT_EQ(*both.Buffer, "");
}

TEST_F(StatusReportTest, LongNamesPushTheColonAndEmptyStatusIsNotRunning) {
  // The first name has 25 characters, more than the 20 places of the label column, so it is
  // printed whole with the colon directly behind it. The second service has no status and counts
  // as Failed.
  fixture_->setState({{"services", json::array({{{"app", "a-service-name-of-25-char"}, {"status", "Running"}},
                                                {{"app", "b"}, {"group", "exporters"}}})}});
  StatusReport t = Status(sensor_, "tabular");
  EXPECT_EQ(t.Err->message(), "system not healthy");
  EXPECT_NE(t.Buffer->find("\n  a-service-name-of-25-char: Ok\n"), std::string::npos) << *t.Buffer;
  // Only the exact group "Exporters" counts as exporters.
  EXPECT_NE(
      t.Buffer->find(
          "Core Services:\n  a-service-name-of-25-char: Ok\n  b                   : Failed\nExporters:\n"),
      std::string::npos)
      << *t.Buffer;
}

TEST_F(StatusReportTest, TableWritesControlCharactersFromTheAnswerAsQuestionMarks) {
  // What an answer could do to the operator's terminal: clear the screen, retitle it, add a line that looks
  // like the tool's own, or use the one-byte form of an escape (C1, here CSI).
  const std::string clear = "\x1b[2J\x1b[H";
  const std::string title = "\x1b]0;owned\x07";
  // The c1 literal is split because a hex escape takes in every hex digit that follows: unsplit,
  // \x9b would swallow the 31. The bytes c2 9b are the UTF-8 form of U+009B.
  fixture_->setState(
      {{"information",
        {{"platform", clear + "linux"}, {"os.name", "Debian\r\nInjected : line"}, {"uid", title}}},
       {"services", json::array({{{"app", "zeek\x1b[31m"}, {"status", "Running"}},
                                 {{"app",
                                   "c1\xc2\x9b"
                                   "31m"},
                                  {"status", "Running"}},
                                 {{"app", "tab\there\x7f"}, {"status", "Stopped"}}})}});
  StatusReport t = Status(sensor_, "tabular");
  ASSERT_TRUE(t.Buffer);
  // Each control character becomes one question mark: CR and LF give two, the two-byte C1
  // character gives one. Padding is counted after the replacement, so the colons stay aligned.
  EXPECT_EQ(*t.Buffer,
            "System Information:\n"
            "  UID                 : ?]0;owned?\n"
            "  Platform            : ?[2J?[Hlinux\n"
            "  OSName              : Debian??Injected : line\n"
            "Core Services:\n"
            "  zeek?[31m           : Ok\n"
            "  c1?31m              : Ok\n"
            "  tab?here?           : Failed\n"
            "Exporters:\n");

  // JSON and YAML escape what they carry, so they keep the text as the API sent it.
  StatusReport j = Status(sensor_, "json");
  EXPECT_NE(j.Buffer->find(R"("platform": "\u001b[2J\u001b[Hlinux")"), std::string::npos) << *j.Buffer;
  EXPECT_EQ(j.Buffer->find('\x1b'), std::string::npos);
  StatusReport y = Status(sensor_, "yaml");
  EXPECT_NE(y.Buffer->find(R"(platform: "\e[2J\e[Hlinux")"), std::string::npos) << *y.Buffer;
  EXPECT_EQ(y.Buffer->find('\x1b'), std::string::npos);
}

TEST_F(StatusReportTest, APIFailuresGiveNoReport) {
  // A 500 from the services path ends in the same "failed to authenticate" as a 401 from the
  // login, so the prefix is what tells the failing call.
  struct Case {
    const char* path;
    json override;
    const char* error;
  } cases[] = {
      {"/api/auth/token/login/", {{"status", 401}}, "problem getting auth token: failed to authenticate"},
      {"/api/system/status/information/",
       {{"body", "null"}},
       "error getting system status information: error unmarshalling response: got null where a "
       "SystemStatusInformationResponse object was expected"},
      {"/api/system/status/services/",
       {{"status", 500}},
       "error getting system status services: failed to authenticate"},
  };
  for (const auto& c : cases) {
    // Resetting inside the loop keeps one override in force at a time; otherwise an earlier case
    // could decide the outcome of a later one.
    fixture_->reset();
    json o = c.override;
    o["path"] = c.path;
    fixture_->addOverride(o);
    StatusReport r = Status(sensor_, "tabular");
    EXPECT_FALSE(r.Buffer) << c.path;
    ASSERT_TRUE(r.Err) << c.path;
    EXPECT_EQ(r.Err->message(), c.error);
  }
}

}  // namespace
}  // namespace sw::report
