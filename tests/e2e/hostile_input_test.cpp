// The real binary against input a careless operator or a hostile peer hands it: files that are no files,
// nesting that would exhaust the stack, parse errors that would quote a password, numbers JSON cannot hold,
// and a process that must not leave its secrets in a core file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/fixtures/sensor_api/sensor_api_fixture.h"
#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

using nlohmann::json;
using testfixture::SensorAPIFixture;

TEST(HostileInput, SettingsFilesThatAreNoSettingsEndWithAFatalMessageNotACrash) {
  std::string cwd = makeTempDir("hostile-settings");
  ASSERT_EQ(::symlink("/dev/null", (cwd + "/null.yaml").c_str()), 0);
  ASSERT_EQ(::mkfifo((cwd + "/fifo.yaml").c_str(), 0600), 0);  // nobody ever writes to it
  writeText(cwd + "/deep.json", "{\"sensor\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  writeText(cwd + "/deep.yaml", "sensor: " + std::string(200000, '[') + "\n");
  writeText(cwd + "/huge.yaml", "# " + std::string(2 << 20, 'x') + "\n");
  // A raw line break ends the password's string: the parser's own message quoted the string read so far.
  writeText(cwd + "/bad.json", "{\"sensor\": {\"api\": {\"password\": \"hunter2-secret\n\"}}}");
  writeText(cwd + "/bad.yaml", "sensor:\n  api:\n    password: *hunter2-secret\n");
  struct Case {
    const char* file;
    std::string message;
  } cases[] = {
      {"null.yaml", "error parsing config file: ./null.yaml 'read ./null.yaml: not a regular file'"},
      {"fifo.yaml", "error parsing config file: ./fifo.yaml 'read ./fifo.yaml: not a regular file'"},
      {"deep.json",
       "error parsing config file: ./deep.json 'json: line 1, column 1011: exceeded max depth of 1000'"},
      {"deep.yaml", "error parsing config file: ./deep.yaml 'yaml: line 1: exceeded max depth of 1000'"},
      {"huge.yaml",
       "error parsing config file: ./huge.yaml 'read ./huge.yaml: larger than the limit of 1048576 bytes'"},
      {"bad.json", "error parsing config file: ./bad.json 'json: syntax error at line 1, column 48'"},
      {"bad.yaml", "error parsing config file: ./bad.yaml 'yaml: line 3: unknown anchor referenced'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Sandbox sb;
    sb.cwd = cwd;
    // A bounded run: reading the FIFO used to wait for a writer forever.
    RunResult r = runInSandbox(
        {"timeout", "60", toolPath(), "--config", std::string("./") + c.file, "sensor", "stop"}, sb);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

// The soft-sensor file is named on the command line: a pipe or standard input is read like a file (only a
// directory is refused), while files named in the settings keep the regular-file rule.
TEST(HostileInput, SoftSensorFileMayBeAPipeButNotADirectory) {
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {
      "sensor:\n  api:\n    password: pw-for-deploy\n  kubernetes:\n    install: false\n", 0600};
  RunResult dir = runTool({"sensor", "deploy", "-s", "/etc/sablewire"}, sb);
  EXPECT_EQ(dir.status, 1);
  EXPECT_NE(dir.err.find("Failed to find config file: read /etc/sablewire: "), std::string::npos) << dir.err;
  sb.stdinText = "Site::log_level debug\n";
  // Read, the file lets the deploy go on to the cluster, which is not there: cut short once it waits.
  RunResult piped =
      runInSandbox({"timeout", "20", toolPath(), "-v", "sensor", "deploy", "-s", "/dev/stdin"}, sb);
  EXPECT_NE(piped.err.find("install k3s: false"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("Failed to find config file"), std::string::npos) << piped.err;
}

TEST(HostileInput, ProcessCannotBeDumpedOrInspectedForItsSecrets) {
  // A process that is not dumpable gets /proc entries owned by root, whoever runs it; run the tool as nobody
  // so the difference shows, hold it on standard input (a FIFO) and look at its /proc entry meanwhile.
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {"sensor:\n  api:\n    password: dump-me-not\n", 0644};
  std::string script =
      "set -u\n"
      "d=$(mktemp -d) && chmod 0755 \"$d\" && mkfifo -m 0666 \"$d/in\" || exit 90\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" sensor configuration put <\"$d/in\" "
      "2>\"$d/err\" &\n"
      "pid=$!\n"
      "exec 3>\"$d/in\"\n"
      "while kill -0 \"$pid\" 2>/dev/null && ! grep -q 'using stdin' \"$d/err\"; do sleep 0.05; done\n"
      "echo \"status owner: $(stat -c %u /proc/$pid/status 2>&1)\"\n"
      "echo \"mem owner: $(stat -c %u /proc/$pid/mem 2>&1)\"\n"
      "exec 3>&-\n"
      "wait \"$pid\"\n"
      "cat \"$d/err\" >&2\n"
      "rm -rf \"$d\"\n";
  RunResult r = runInSandbox({"/bin/sh", "-c", script, toolPath()}, sb);
  EXPECT_EQ(r.out, "status owner: 0\nmem owner: 0\n") << r.err;
  EXPECT_NE(r.err.find("using stdin"), std::string::npos) << r.err;
}

class HostileSensorAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new SensorAPIFixture("hostile-pw"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override { fixture_->reset(); }

  static Sandbox sandbox() {
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {
        "sensor:\n  api:\n    password: hostile-pw\n    endpoint: " + fixture_->endpoint() + "\n", 0600};
    return sb;
  }

  static SensorAPIFixture* fixture_;
};

SensorAPIFixture* HostileSensorAPI::fixture_ = nullptr;

TEST_F(HostileSensorAPI, DeeplyNestedConfigurationAnswerIsAnErrorNotACrash) {
  // 200 KB of brackets: the answer is not verified, so anyone on the path can send it.
  fixture_->addOverride({{"path", "/api/configuration/"},
                         {"body", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}});
  struct Case {
    const char* out;
    const char* error;
  } cases[] = {
      {"json", "Error: json: line 1, column 1006: exceeded max depth of 1000\n"},
      {"yaml", "Error: yaml: line 1: exceeded max depth of 1000\n"},
  };
  for (const auto& c : cases) {
    RunResult r = runTool({"sensor", "configuration", "get", "-o", c.out}, sandbox());
    EXPECT_EQ(r.status, 1) << c.out << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(HostileSensorAPI, PutRefusesNumbersJSONCannotHold) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"Site::x: .nan\n", "Error: error converting YAML to JSON: unsupported value NaN at \"Site::x\"\n"},
      {"Site::x: '1'\nlist: [1, -.inf]\n",
       "Error: error converting YAML to JSON: unsupported value -Inf at \"list[1]\"\n"},
      {"nested: {deep: {v: .Inf}}\n",
       "Error: error converting YAML to JSON: unsupported value +Inf at \"nested.deep.v\"\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb = sandbox();
    sb.stdinText = c.yaml;
    RunResult r = runTool({"sensor", "configuration", "put"}, sb);
    EXPECT_EQ(r.status, 1) << c.yaml;
    EXPECT_EQ(r.out, "") << c.yaml;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  for (const auto& req : fixture_->requestsTo("/api/configuration/")) EXPECT_NE(req["method"], "POST");
}

}  // namespace
}  // namespace sw::e2e
