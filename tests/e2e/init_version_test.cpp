// `init` and `version`: both run on a host without any settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/yaml.h"
#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

TEST(InitCommand, WritesOnceAndNeverOverwrites) {
  Sandbox sb;
  // All three runs share this directory, so the file the first run writes is the one the later
  // runs meet.
  sb.cwd = makeTempDir("init");
  RunResult first = runTool({"init"}, sb);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "wrote sablewirectl.yaml\n");
  std::string written = readText(sb.cwd + "/sablewirectl.yaml");
  auto doc = yaml::parseFirst(written);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["sensor"]["api"]["password"], "");
  EXPECT_EQ((*doc)["sensor"]["pairing"].size(), 2u);
  // The operator's passwords go into this file next: only its owner may read it.
  struct stat st {};
  ASSERT_EQ(::stat((sb.cwd + "/sablewirectl.yaml").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
  // mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Different content makes an overwrite visible: had the first run's text stayed, a second write
  // of the same text would go unnoticed.
  writeText(sb.cwd + "/sablewirectl.yaml", "mine: 1\n");
  RunResult second = runTool({"init", "-a"}, sb);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: sablewirectl.yaml already exists\n");
  EXPECT_EQ(readText(sb.cwd + "/sablewirectl.yaml"), "mine: 1\n");

  // Printing is allowed where the file exists.
  RunResult printed = runTool({"init", "-o", "yaml"}, sb);
  EXPECT_EQ(printed.status, 0);
  for (const char* key : {"password: \"\"", "token: \"\"", "url: \"\""}) {
    EXPECT_NE(printed.out.find(key), std::string::npos) << printed.out;
  }
}

// A settings file that holds a secret and that others can read is warned about when loaded; one without
// secrets, or readable by its owner only, is not.
TEST(SettingsFile, SecretsInAFileOthersCanReadAreWarnedAbout) {
  // Modes 0640 and 0604 open the file to the group alone and to others alone, and either is enough
  // for a warning. The last row is readable by everyone but its password is empty, so it must stay
  // quiet.
  struct Case {
    const char* content;
    unsigned mode;
    bool warned;
  } cases[] = {
      {"sensor:\n  api:\n    password: s3cret\n", 0644, true},
      {"sensor:\n  api:\n    password: s3cret\n", 0600, false},
      {"sensor:\n  api:\n    password: s3cret\n", 0640, true},
      {"sensor:\n  bootstrap:\n    credentials:\n      registry_password: r3g\n", 0604, true},
      {"sensor:\n  api:\n    password: \"\"\n", 0644, false},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.files["/etc/sablewire/sablewirectl.yaml"] = {c.content, c.mode};
    // The exit status is left unchecked, since only the messages printed while the settings load
    // matter here.
    RunResult r = runTool({"sensor", "stop"}, sb);
    bool warned = r.err.find(
                      "settings file /etc/sablewire/sablewirectl.yaml holds secrets and is readable by "
                      "others than its owner") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.content << std::oct << c.mode << "\n" << r.err;
    // The warning may name the file but must not repeat the password it found there.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

TEST(InitCommand, OutputFormats) {
  RunResult json = runTool({"init", "-a", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"eviction-hard=imagefs.available\\u003c1%,nodefs.available\\u003c1%\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\n  \"sensor\": {\n    \"api\": {"), std::string::npos) << json.out;
  auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["sensor"]["kubernetes"]["distro"], "k3s");
  EXPECT_EQ(parsed["sensor"]["pairing"]["insecure"], "");
  // contains() leaves the document as it is, whereas operator[] on a missing key would insert a
  // null.
  EXPECT_FALSE(parsed["sensor"]["kubernetes"].contains("cluster_dns"));
  EXPECT_FALSE(parsed.contains("tailscale"));

  RunResult yaml = runTool({"init", "-a", "-o", "yaml"});
  ASSERT_EQ(yaml.status, 0);
  EXPECT_NE(yaml.out.find("    kubernetes:\n        allow_ports: []\n"), std::string::npos) << yaml.out;
  EXPECT_NE(yaml.out.find("        kubelet_args:\n            - eviction-hard="), std::string::npos)
      << yaml.out;

  RunResult xml = runTool({"init", "-o", "xml"});
  EXPECT_EQ(xml.status, 1);
  EXPECT_EQ(xml.err, "Error: unsupported output type\n");
  // A refused format must leave stdout empty, so a redirected file receives no partial document.
  EXPECT_EQ(xml.out, "");
}

TEST(VersionCommand, JsonAndShortYaml) {
  RunResult json = runTool({"version"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  // ordered_json keeps the keys as printed. Plain nlohmann::json sorts them, and the order check
  // below would then compare the wrong sequence.
  auto v = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "sablewire_images", "k3s_images",
                                            "rke2_images"}));
  EXPECT_EQ(v["sablewire_images"].size(), 39u);
  EXPECT_EQ(v["k3s_images"].size(), 8u);
  EXPECT_EQ(v["rke2_images"].size(), 15u);

  RunResult shortForm = runTool({"version", "-s"});
  ASSERT_EQ(shortForm.status, 0);
  auto y = yaml::parseFirst(shortForm.out);
  ASSERT_TRUE(y);
  // The short YAML form must carry the same list as the JSON form, which ties the two outputs
  // together without a second copy of the names.
  EXPECT_EQ((*y)["k3s_images"], v["k3s_images"]);
  EXPECT_EQ(shortForm.out.rfind("version: ", 0), 0u) << shortForm.out;
}

}  // namespace
}  // namespace sw::e2e
