/*
 * Checks how settings text becomes typed values. Most tests build a StoreFromYaml, which writes
 * the text to an in-memory file system, stores the defaults, turns on the environment and reads
 * the file; the test then asks for values through the getters, or hands the raw value to
 * decodeAllowPorts. Deprecated keys take effect only once a test calls applyDeprecatedKeys on the
 * loaded store. The current file system and the process environment are shared by all tests here,
 * so whoever changes them has to put them back.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/filesystem.h"
#include "settings/allow_ports.h"
#include "settings/settings_defaults.h"
#include "settings/settings_load.h"

namespace sw {
namespace {

// Loads YAML (or JSON) text as the settings file through an in-memory file system.
struct StoreFromYaml {
  // The store reads through this object while it is installed with setFs. The destructor body runs
  // before members are destroyed, so the old file system is back in place before mem goes away.
  MemoryFileSystem mem;
  // With two of these alive, the second keeps the first one's mem as its old. Locals are destroyed
  // in reverse order, so the chain unwinds correctly; destroying them in another order, or copying
  // one, would leave a dangling file system installed.
  FileSystem* old;
  SettingsStore store;
  // The format serves twice, as the file's extension and as the name of the syntax readFile is to
  // parse. The swap has to come before readFile, which takes no file system and uses the current
  // one.
  explicit StoreFromYaml(const std::string& text, const std::string& format = "yaml") {
    old = setFs(&mem);
    EXPECT_TRUE(mem.mkdirAll("/etc/sablewire", 0755));
    EXPECT_TRUE(mem.writeFile("/etc/sablewire/sablewirectl." + format, text, 0600));
    setDefaults(store);
    store.enableEnvironment();
    auto st = store.readFile("/etc/sablewire/sablewirectl." + format, format);
    EXPECT_TRUE(st) << st.error().message();
  }
  ~StoreFromYaml() { setFs(old); }
};

TEST(SettingsStoreTest, TypedReadingsNeverFailOnWrongTypes) {
  StoreFromYaml f(
      "sensor:\n"
      "  use_napatech: maybe\n"
      "  pull: 1\n"
      "  kubernetes:\n"
      "    pull_images: 'true'\n"
      "    install: [1]\n"
      "    node_name: 42\n"
      "  api:\n"
      "    ingress:\n"
      "      listen_port: '8080'\n"
      "      listen_port_ssl: abc\n");
  const SettingsStore& s = f.store;
  // Text that is no boolean reads as false, while the number 1 and the quoted text 'true' read as
  // true. A list reads as false, and text that is no number reads as 0.
  EXPECT_FALSE(s.getBool("sensor.use_napatech"));
  EXPECT_TRUE(s.getBool("sensor.pull"));
  EXPECT_TRUE(s.getBool("sensor.kubernetes.pull_images"));
  EXPECT_FALSE(s.getBool("sensor.kubernetes.install"));
  EXPECT_EQ(s.getString("sensor.kubernetes.node_name"), "42");
  EXPECT_EQ(s.getInt("sensor.api.ingress.listen_port"), 8080);
  EXPECT_EQ(s.getInt("sensor.api.ingress.listen_port_ssl"), 0);
  EXPECT_FALSE(s.getBool("sensor.pairing.insecure"));  // default is empty text
  EXPECT_EQ(s.getString("sensor.kubernetes.cluster_dns"), "");
}

// Going through a number would change these texts: 0777 would lose its zero, 1e3 would become
// 1000, and a 30-digit password would lose digits in a double. The number is still there for
// getInt, which reads 0777 as decimal 777, not as octal 511.
TEST(SettingsStoreTest, TextSettingsKeepTheTextAsWritten) {
  // Numbers where text is expected: a version, a numeric password, a hex-looking token.
  StoreFromYaml yaml(
      "sensor:\n"
      "  kubernetes:\n"
      "    distro: 1234567.5\n"
      "    node_name: 0777\n"
      "    kubelet_args: [1.50, 2e3]\n"
      "  api:\n"
      "    password: 123456789012345678901234567890\n"
      "  pairing:\n"
      "    token: 0x1F\n"
      "    id: 1e3\n"
      "    url: true\n"
      "  bootstrap:\n"
      "    credentials:\n"
      "      docker_password: 00012.50\n");
  // JSON goes through the same rule: 1.0e-7 keeps its ".0", which a parsed and reprinted number
  // would not promise.
  StoreFromYaml json(
      R"({"sensor": {"kubernetes": {"distro": 1234567.5, "node_name": 12}, "api": {"password": 1.0e-7},
          "pairing": {"token": 123456789012345678901234567890}}})",
      "json");
  struct Case {
    const SettingsStore& store;
    const char* key;
    const char* want;
  } cases[] = {
      {yaml.store, "sensor.kubernetes.distro", "1234567.5"},
      {yaml.store, "sensor.kubernetes.node_name", "0777"},
      {yaml.store, "sensor.api.password", "123456789012345678901234567890"},
      {yaml.store, "sensor.pairing.token", "0x1F"},
      {yaml.store, "sensor.pairing.id", "1e3"},
      {yaml.store, "sensor.pairing.url", "true"},
      {json.store, "sensor.kubernetes.distro", "1234567.5"},
      {json.store, "sensor.kubernetes.node_name", "12"},
      {json.store, "sensor.api.password", "1.0e-7"},
      {json.store, "sensor.pairing.token", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.store.getString(c.key), c.want) << c.key;
  EXPECT_EQ(yaml.store.getStringList("sensor.kubernetes.kubelet_args"),
            (std::vector<std::string>{"1.50", "2e3"}));
  // A deprecated key carries its text over unchanged.
  applyDeprecatedKeys(yaml.store);
  // The file only has docker_password; its text appears under registry_password after the call
  // above. As a number, 00012.50 would have come back as 12.5.
  EXPECT_EQ(yaml.store.getString("sensor.bootstrap.credentials.registry_password"), "00012.50");
  // The typed readings still see the numbers, and the environment still wins over the file.
  EXPECT_EQ(yaml.store.getInt("sensor.kubernetes.node_name"), 777);
  ::setenv("SENSOR.KUBERNETES.DISTRO", "rke2", 1);
  // The variable was set after the store had loaded, so the environment is consulted at each
  // reading and not copied at load time.
  EXPECT_EQ(yaml.store.getString("sensor.kubernetes.distro"), "rke2");
  ::unsetenv("SENSOR.KUBERNETES.DISTRO");
}

TEST(SettingsStoreTest, NumbersNoIntegerHoldsReadAsZeroWithAWarningNamingTheKey) {
  struct Case {
    const char* value;
    int64_t want;
    bool warned;
  } cases[] = {
      {"1e300", 0, true},
      {"-1e300", 0, true},
      {".inf", 0, true},
      {"99999999999999999999", 0, true},    // 20 digits: past uint64
      {"18446744073709551615", 0, true},    // uint64's largest: past int64
      {"'99999999999999999999'", 0, true},  // a text holding such a number
      {"9223372036854775807", INT64_MAX, false},
      {"8443.0", 8443, false},
      {"'8443'", 8443, false},
      {"not-a-number", 0, false},  // a wrong type reads as 0 silently
  };
  for (const auto& c : cases) {
    // The value is pasted in as YAML, so quotes inside it belong to YAML: '8443' is a text, 8443.0
    // a number.
    StoreFromYaml f(std::string("sensor:\n  api:\n    ingress:\n      listen_port: ") + c.value + "\n");
    // Capturing starts after loading, so only what getInt itself writes is examined. GoogleTest
    // allows one stderr capture at a time, so it must be ended before the next round.
    testing::internal::CaptureStderr();
    int64_t got = f.store.getInt("sensor.api.ingress.listen_port");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.value;
    // The comparison works both ways: rows with warned set to false fail if the warning does
    // appear.
    EXPECT_EQ(err.find("sensor.api.ingress.listen_port is out of range for an integer and reads as 0") !=
                  std::string::npos,
              c.warned)
        << c.value << ": " << err;
  }
}

TEST(SettingsStoreTest, SettingsFileIsReadOnlyWithinItsLimit) {
  MemoryFileSystem mem;
  FileSystem* old = setFs(&mem);
  ASSERT_TRUE(mem.mkdirAll("/etc/sablewire", 0755));
  // Two characters more than the limit. The leading # makes the whole text a YAML comment, so size
  // is the only reason left to refuse it.
  ASSERT_TRUE(mem.writeFile("/etc/sablewire/big.yaml", "# " + std::string(kSettingsFileMaxBytes, 'x'), 0600));
  SettingsStore s;
  auto st = s.readFile("/etc/sablewire/big.yaml", "yaml");
  // Restored before the assertions below, because a failed ASSERT leaves the function at once and
  // mem would be destroyed while still installed.
  setFs(old);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      fmt::format("read /etc/sablewire/big.yaml: larger than the limit of {} bytes", kSettingsFileMaxBytes));
}

TEST(SettingsStoreTest, ListsSplitTextAndEmptyListStaysEmpty) {
  StoreFromYaml text("sensor:\n  kubernetes:\n    kubelet_args: a=1 b=2\n");
  EXPECT_EQ(text.store.getStringList("sensor.kubernetes.kubelet_args"),
            (std::vector<std::string>{"a=1", "b=2"}));
  StoreFromYaml empty("sensor:\n  kubernetes:\n    kubelet_args: []\n");
  EXPECT_TRUE(empty.store.getStringList("sensor.kubernetes.kubelet_args").empty());
  StoreFromYaml none("sensor: {}\n");
  // With the key absent, the default list of two entries applies; an explicit [] above replaces
  // that default with nothing.
  EXPECT_EQ(none.store.getStringList("sensor.kubernetes.kubelet_args").size(), 2u);
}

TEST(SettingsStoreTest, EnvironmentOverridesByUpperCasedKeyButNotWhenEmpty) {
  // The variable name is the key in upper case with its dots kept, a name setenv accepts although
  // a shell assignment does not.
  StoreFromYaml f("sensor:\n  kubernetes:\n    distro: k3s\n  API:\n    Endpoint: https://x\n");
  ::setenv("SENSOR.KUBERNETES.DISTRO", "rke2", 1);
  ::setenv("SENSOR.API.ENDPOINT", "", 1);
  EXPECT_EQ(f.store.getString("sensor.kubernetes.distro"), "rke2");
  EXPECT_EQ(f.store.getString("sensor.api.endpoint"), "https://x");  // file keys are case-insensitive
  ::unsetenv("SENSOR.KUBERNETES.DISTRO");
  ::unsetenv("SENSOR.API.ENDPOINT");
}

TEST(SettingsStoreTest, DeprecatedKeysWinOverTheirSuccessors) {
  StoreFromYaml f(
      "sensor:\n  install_k3s: false\n  kubernetes:\n    install: true\n  bootstrap:\n    credentials:\n"
      "      docker_registry: old.example\n      container_registry: new.example\n");
  // Until this call the old and the new key stand side by side in the store. Afterwards install
  // holds the false of install_k3s, and container_registry the value of docker_registry.
  applyDeprecatedKeys(f.store);
  EXPECT_FALSE(f.store.getBool("sensor.kubernetes.install"));
  EXPECT_EQ(f.store.getString("sensor.bootstrap.credentials.container_registry"), "old.example");
}

TEST(SettingsStoreTest, TopLevelTailscaleKeyIsTheOneUsed) {
  StoreFromYaml f("tailscale:\n  auth_key: /a\nsensor:\n  tailscale:\n    auth_key: /b\n");
  EXPECT_EQ(f.store.getString("tailscale.auth_key"), "/a");
}

TEST(SettingsStoreTest, ExportNestsEveryKey) {
  SettingsStore s;
  setRequiredDefaults(s);
  nlohmann::json all = s.allSettings();
  // Dotted keys become nested objects, so sensor.api.password sits three levels deep. The
  // comparison is exact: any further key stored by setRequiredDefaults fails here.
  EXPECT_EQ(all, nlohmann::json::parse(R"({"sensor":{"api":{"password":""},"management_interface":{"name":""},
    "monitoring_interface":{"name":""},"pairing":{"token":"","url":""}}})"));
}

TEST(AllowPortsTest, Decoding) {
  struct Case {
    const char* yaml;
    // When this is false, count and firstPort are not looked at; firstPort is also skipped for an
    // empty list.
    bool ok;
    size_t count;
    int64_t firstPort;
  } cases[] = {
      {"[{protocol: TCP, port: \"22\", net: 0.0.0.0/0}]", true, 1, 22},
      {"{Protocol: UDP, PORT: 53, net: 10.0.0.0/8, extra: x}", true, 1, 53},
      {"[]", true, 0, 0},
      {"just-text", false, 0, 0},
      {"[{port: abc}]", false, 0, 0},
      {"[{port: \"99999999999999999999\"}]", false, 0, 0},
      {"[{port: 99999999999999999999}]", true, 1, 0},  // a number no integer holds: 0, with a warning
  };
  for (const auto& c : cases) {
    StoreFromYaml f(std::string("sensor:\n  kubernetes:\n    allow_ports: ") + c.yaml + "\n");
    // Reading the value straight from get is possible because each case writes the key. A single
    // mapping is taken as a list of one, key names match in any case, and an unknown key such as
    // extra is ignored. A port given as text must fit an integer, or decoding fails.
    auto r = decodeAllowPorts(*f.store.get("sensor.kubernetes.allow_ports"));
    ASSERT_EQ(r.has_value(), c.ok) << c.yaml;
    if (!c.ok) continue;
    ASSERT_EQ(r->size(), c.count) << c.yaml;
    if (c.count > 0) {
      EXPECT_EQ((*r)[0].Port, c.firstPort) << c.yaml;
    }
  }
  StoreFromYaml f("sensor:\n  kubernetes:\n    allow_ports: {protocol: tcp, port: 22, net: n}\n");
  auto r = decodeAllowPorts(*f.store.get("sensor.kubernetes.allow_ports"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Protocol, "tcp");
  EXPECT_EQ((*r)[0].Net, "n");
}

}  // namespace
}  // namespace sw
