// `sensor configuration get|put` through the real binary against the Sensor API stand-in.
#include <gtest/gtest.h>

#include "e2e/fixtures/sensor_api/sensor_api_fixture.h"
#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

using nlohmann::json;
using testfixture::SensorAPIFixture;

class SensorConfigurationCommand : public ::testing::Test {
 protected:
  // The password must equal the one written by sandbox(), or the tool's login would not match.
  static void SetUpTestSuite() { fixture_ = new SensorAPIFixture("config-pw"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override { fixture_->reset(); }

  static Sandbox sandbox(const std::string& endpoint = "") {
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {
        "sensor:\n  api:\n    password: config-pw\n    endpoint: " +
            (endpoint.empty() ? fixture_->endpoint() : endpoint) + "\n",
        0600};
    return sb;
  }

  static std::vector<std::string> postedBodies() {
    std::vector<std::string> out;
    for (const auto& r : fixture_->requestsTo("/api/configuration/")) {
      if (r["method"] == "POST") out.push_back(r["body"]);
    }
    return out;
  }

  static SensorAPIFixture* fixture_;
};

SensorAPIFixture* SensorConfigurationCommand::fixture_ = nullptr;

TEST_F(SensorConfigurationCommand, PutSendsJSONAsReadAndYAMLConverted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // standard input, or the file's content with `file`
    const char* file;
    std::string posted;
    // Has to be set whenever file is, because the check below passes it to find without testing
    // for null.
    const char* encodingLog;  // nullptr: none expected
  } cases[] = {
      {"stdin json",
       {"sensor", "configuration", "put"},
       "{\"a\": \"1\"}",
       nullptr,
       "{\"a\": \"1\"}",
       nullptr},
      {"stdin yaml, first document only, types kept",
       {"sensor", "configuration", "put", "--file", "-"},
       "b: \"1\"\na: 1\nc: true\nd: [x, 2.5, null]\ne: <&>\n---\nz: 9\n",
       nullptr,
       "{\"a\":1,\"b\":\"1\",\"c\":true,\"d\":[\"x\",2.5,null],\"e\":\"\\u003c\\u0026\\u003e\"}",
       nullptr},
      {"json file after blank lines",
       {"sensor", "cfg", "put", "-f", "/opt/sablewire/site.json"},
       "\n\n  \t{\"Site::x\": \"1\"}\n",
       "/opt/sablewire/site.json",
       "\n\n  \t{\"Site::x\": \"1\"}\n",
       "detected file encoding: json"},
      {"yaml file",
       {"sensor", "cfg", "put", "-f", "/opt/sablewire/site.yaml"},
       "Site::x: \"1\"\nSite::y: two\n",
       "/opt/sablewire/site.yaml",
       "{\"Site::x\":\"1\",\"Site::y\":\"two\"}",
       "detected file encoding: yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case; without this reset the posts of earlier cases would
    // be counted again.
    fixture_->reset();
    Sandbox sb = sandbox();
    if (c.file) {
      sb.files[c.file] = {c.input, 0644};
    } else {
      sb.stdinText = c.input;
    }
    RunResult r = runTool(c.args, sb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "success\n");
    // One element, so exactly one POST. JSON must arrive byte for byte, with its spaces and
    // leading blank lines. YAML arrives compact with sorted keys: the quoted "1" stays a string,
    // the bare 1 a number, <&> is escaped, and the z of the second document is dropped.
    EXPECT_EQ(postedBodies(), std::vector<std::string>{c.posted});
    EXPECT_NE(r.err.find("applying configuration to API"), std::string::npos) << r.err;
    if (c.file) {
      EXPECT_NE(r.err.find(std::string("using sensor config file: ") + c.file), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.encodingLog), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("using stdin"), std::string::npos) << r.err;
      // Standard input takes both formats too, but the detected encoding is logged only for files.
      EXPECT_EQ(r.err.find("detected file encoding"), std::string::npos) << r.err;
    }
  }
}

TEST_F(SensorConfigurationCommand, PutFailuresEndThroughTheErrorLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    // A list of pairs that each begin with a string becomes a JSON object; nullptr becomes JSON
    // null, which means no override for the case.
    json override;
    const char* err;
  } cases[] = {
      {"post refused",
       {"sensor", "configuration", "put"},
       "{}",
       {{"path", "/api/configuration/"}, {"status", 404}},
       "Error: could not hydrate the config with configuration data: failed get an appropriate response: "
       "'404'\n"},
      {"login refused",
       {"sensor", "configuration", "put"},
       "{}",
       {{"path", "/api/auth/token/login/"}, {"status", 400}},
       "Error: problem getting auth token: failed to authenticate\n"},
      {"missing file",
       {"sensor", "configuration", "put", "-f", "/opt/sablewire/none.json"},
       "",
       nullptr,
       "Error: open /opt/sablewire/none.json: no such file or directory\n"},
      {"bad yaml", {"sensor", "configuration", "put"}, "a: [unclosed\n", nullptr, "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the override of the case before, which would otherwise decide this one: the
    // refused login must not meet the 404 meant for the post.
    fixture_->reset();
    if (!c.override.is_null()) fixture_->addOverride(c.override);
    Sandbox sb = sandbox();
    sb.stdinText = c.stdinText;
    RunResult r = runTool(c.args, sb);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A substring search, since log lines may surround the error. The bad YAML case asks only for
    // the "Error: " prefix and leaves the parser's wording open.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("success"), std::string::npos);
  }
  // Nothing reached the Sensor from the unreadable inputs.
  EXPECT_TRUE(postedBodies().empty());
}

TEST_F(SensorConfigurationCommand, GetPrintsSortedJSONOrFourSpaceYAML) {
  // Keys are given out of order to show the sorting; "Site::a" precedes "nested" because upper
  // case sorts before lower case in byte order.
  fixture_->setState(
      {{"configuration", {{"Site::b", "x & <y>"}, {"Site::a", "1"}, {"nested", {{"k", "v"}}}}}});
  RunResult j = runTool({"sensor", "configuration", "get"}, sandbox());
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\"Site::a\":\"1\",\"Site::b\":\"x \\u0026 \\u003cy\\u003e\",\"nested\":{\"k\":\"v\"}}\n");

  RunResult y = runTool({"sensor", "cfg", "get", "-o", "yaml"}, sandbox());
  EXPECT_EQ(y.status, 0) << y.err;
  // YAML leaves & and < as they are, while the JSON above escapes them. The "1" is quoted so that
  // it reads back as a string, and the output ends with an additional empty line.
  EXPECT_EQ(y.out, "Site::a: \"1\"\nSite::b: x & <y>\nnested:\n    k: v\n\n");
}

TEST_F(SensorConfigurationCommand, GetFailures) {
  RunResult xml = runTool({"sensor", "configuration", "get", "--out", "xml"}, sandbox());
  EXPECT_EQ(xml.status, 1);
  EXPECT_EQ(xml.out, "");
  EXPECT_NE(xml.err.find("Error: unsupported output type\n"), std::string::npos) << xml.err;
  EXPECT_EQ(fixture_->requestsTo("/api/configuration/").size(), 1u) << "the format is judged after the fetch";

  // Nothing listens on the port, so the login request itself fails. The expected text stops after
  // "POST " because what follows depends on the port chosen.
  RunResult down = runTool({"sensor", "configuration", "get"},
                           sandbox("https://127.0.0.1:" + std::to_string(testfixture::unusedLoopbackPort())));
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_NE(
      down.err.find("ERROR could not get configuration: problem getting auth token: could not retrieve auth "
                    "token: POST "),
      std::string::npos)
      << down.err;

  // Valid JSON, but an array where an object is needed. The override comes last because it would
  // also change the answer to the fetch in the first check.
  fixture_->addOverride({{"path", "/api/configuration/"}, {"body", "[1, 2]"}});
  RunResult notObject = runTool({"sensor", "configuration", "get"}, sandbox());
  EXPECT_EQ(notObject.status, 1);
  EXPECT_EQ(notObject.out, "");
  EXPECT_NE(notObject.err.find("Error: "), std::string::npos) << notObject.err;
}

}  // namespace
}  // namespace sw::e2e
