#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "base/log.h"
#include "host/runit_service.h"
#include "host/systemd_service.h"
#include "install/k3s_installer.h"
#include "install/rke2_installer.h"
#include "settings/sensor_assembly.h"
#include "settings/settings_defaults.h"
#include "settings/validation.h"

namespace sw {
namespace {

// Assembly on an ordinary (non-appliance) host held in memory.
struct Assembly : ::testing::Test {
  MemoryFileSystem mem;
  FileSystem* old = nullptr;
  SettingsStore store;
  void SetUp() override {
    old = setFs(&mem);
    ASSERT_TRUE(mem.mkdirAll("/etc", 0755));
    ASSERT_TRUE(mem.writeFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n", 0644));
    setDefaults(store);
  }
  void TearDown() override { setFs(old); }
  Sensor build() {
    auto s = newSensor(store);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : Sensor{};
  }
};

std::string serviceName(const ServiceManager& m) {
  if (auto* s = dynamic_cast<const SystemDService*>(&m)) return s->Name + " " + s->Command;
  if (auto* r = dynamic_cast<const RunItService*>(&m)) return r->Name + " " + r->Command;
  return "?";
}

TEST_F(Assembly, DefaultsGiveK3sInstaller) {
  Sensor s = build();
  EXPECT_EQ(s.Kubernetes.DataDir, "/var/lib/rancher/k3s");
  EXPECT_EQ(s.Kubernetes.RegistryConfig.ReleaseChannel, "release");
  auto* k3s = dynamic_cast<K3SInstaller*>(s.Installer.get());
  ASSERT_NE(k3s, nullptr);
  EXPECT_EQ(serviceName(*k3s->KubeInstallConfig->ServiceManager), "k3s /usr/local/bin/k3s");
  EXPECT_EQ(k3s->Config.Disable, std::vector<std::string>{"traefik"});
  EXPECT_TRUE(k3s->Config.SecretsEncryption);
  EXPECT_EQ(k3s->DeploymentType, "sensor");
  ASSERT_NE(s.SensorAPIClient, nullptr);
  EXPECT_TRUE(validateSensor(s));

  // The installer holds its own copy of the cluster settings.
  s.Kubernetes.NodeName = "changed";
  EXPECT_EQ(k3s->KubeInstallConfig->Kubernetes.NodeName, "");
}

// Every secret of the settings is known to the logger once the Sensor is assembled.
TEST_F(Assembly, EverySecretOfTheSettingsIsRedactedFromThenOn) {
  struct Secret {
    const char* key;
    std::string value;
    std::string secret;  // what must not be logged
  } secrets[] = {
      {"sensor.api.password", "asm-api-pw-1", "asm-api-pw-1"},
      {"sensor.bootstrap.credentials.registry_password", "asm-registry-pw-2", "asm-registry-pw-2"},
      {"sensor.pairing.token", "asm-pairing-token-3", "asm-pairing-token-3"},
      {"tailscale.auth_key", "tskey-asm-key-4", "tskey-asm-key-4"},
      {"sensor.api.endpoint", "https://admin:asm-url-pw-5@127.0.0.1:443", "asm-url-pw-5"},
  };
  for (const auto& s : secrets) {
    EXPECT_EQ(log::redact("x " + s.secret + " y"), "x " + s.secret + " y") << "registered before assembly";
    store.set(s.key, s.value);
  }
  build();
  for (const auto& s : secrets) EXPECT_EQ(log::redact("x " + s.secret + " y"), "x [REDACTED] y") << s.key;
}

TEST_F(Assembly, Rke2WithTrailingSlashInstallDir) {
  store.set("sensor.kubernetes.distro", "rke2");
  store.set("sensor.kubernetes.install_dir", "/data/");
  Sensor s = build();
  EXPECT_EQ(s.Kubernetes.DataDir, "/data/rke2");
  auto* rke2 = dynamic_cast<RKE2Installer*>(s.Installer.get());
  ASSERT_NE(rke2, nullptr);
  EXPECT_EQ(serviceName(*rke2->KubeInstallConfig->ServiceManager), "rke2-server /usr/local/bin/rke2");
  EXPECT_EQ(rke2->Config.WriteKubeConfigMode, "0600");
  EXPECT_TRUE(rke2->Config.EnableServiceLb);
  EXPECT_TRUE(rke2->Config.Disable.empty());
}

TEST_F(Assembly, ValidationEntriesOnePerLine) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;  // empty: valid
  } cases[] = {
      {"sensor.kubernetes.distro", "rke2", ""},
      {"sensor.kubernetes.distro", "K3s",
       "Key: 'Sensor.Kubernetes.Distro' Error:Field validation for 'Distro' failed on the 'oneof' tag"},
      {"sensor.kubernetes.distro", "",
       "Key: 'Sensor.Kubernetes.Distro' Error:Field validation for 'Distro' failed on the 'oneof' tag"},
      {"sensor.release_channel", "nightly",
       "Key: 'Sensor.Kubernetes.RegistryConfig.ReleaseChannel' Error:Field validation for 'ReleaseChannel' "
       "failed on "
       "the 'oneof' tag\nKey: 'Sensor.Installer.KubeInstallConfig.Kubernetes.RegistryConfig.ReleaseChannel' "
       "Error:Field validation for 'ReleaseChannel' failed on the 'oneof' tag"},
      {"sensor.api.kind", "other-api",
       "Key: 'Sensor.API.Kind' Error:Field validation for 'Kind' failed on the 'oneof' tag"},
      {"sensor.api.ingress.listen_port", "65535", ""},
      {"sensor.api.ingress.listen_port", "1", ""},
      {"sensor.api.ingress.listen_port", "0",
       "Key: 'Sensor.API.Ingress.ListenPort' Error:Field validation for 'ListenPort' failed on the 'min' "
       "tag"},
      {"sensor.api.ingress.listen_port", "-443",
       "Key: 'Sensor.API.Ingress.ListenPort' Error:Field validation for 'ListenPort' failed on the 'min' "
       "tag"},
      // Out of the integer range reads as 0 (with a warning) and is then refused here.
      {"sensor.api.ingress.listen_port", "99999999999999999999",
       "Key: 'Sensor.API.Ingress.ListenPort' Error:Field validation for 'ListenPort' failed on the 'min' "
       "tag"},
      {"sensor.api.ingress.listen_port_ssl", "65536",
       "Key: 'Sensor.API.Ingress.ListenPortSSL' Error:Field validation for 'ListenPortSSL' failed on the "
       "'max' "
       "tag"},
  };
  for (const auto& c : cases) {
    SettingsStore fresh;
    setDefaults(fresh);
    fresh.set(c.key, c.value);
    store = fresh;
    Sensor s = build();
    auto st = validateSensor(s);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.value;
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Both directories are rendered into root-run units and scripts: a line break would add a directive
// to the unit, a quote would leave the run script's quotes.
TEST_F(Assembly, DirectoriesThatCouldChangeRenderedFilesAreRefused) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"sensor.kubernetes.install_dir", "/var/lib/rancher\nExecStartPre=/bin/touch /pwned",
       "invalid sensor.kubernetes.install_dir \"/var/lib/rancher\\nExecStartPre=/bin/touch /pwned\": it "
       "holds a "
       "line break"},
      {"sensor.kubernetes.bin_dir", "/usr/local/bin\" ; touch /pwned ; \"",
       "invalid sensor.kubernetes.bin_dir \"/usr/local/bin\\\" ; touch /pwned ; \\\"\": it holds a quote"},
      {"sensor.kubernetes.bin_dir", "bin", "invalid sensor.kubernetes.bin_dir \"bin\": not an absolute path"},
  };
  for (const auto& c : cases) {
    SettingsStore fresh;
    setDefaults(fresh);
    fresh.set(c.key, c.value);
    auto s = newSensor(fresh);
    ASSERT_FALSE(s) << c.value;
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_TRUE(s.error().fatal());
  }
}

TEST_F(Assembly, AllowedPortsOutsideThePortRangeFailValidation) {
  store.set("sensor.kubernetes.allow_ports",
            nlohmann::json::parse(R"([{"port": 22}, {"port": 70000}, {"port": 0}])"));
  auto st = validateSensor(build());
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "Key: 'Sensor.Kubernetes.AllowPorts[1].Port' Error:Field validation for 'Port' failed on the 'max' "
      "tag\n"
      "Key: 'Sensor.Kubernetes.AllowPorts[2].Port' Error:Field validation for 'Port' failed on the 'min' "
      "tag\n"
      "Key: 'Sensor.Installer.KubeInstallConfig.Kubernetes.AllowPorts[1].Port' Error:Field validation for "
      "'Port' failed on the 'max' tag\n"
      "Key: 'Sensor.Installer.KubeInstallConfig.Kubernetes.AllowPorts[2].Port' Error:Field validation for "
      "'Port' failed on the 'min' tag");
}

TEST_F(Assembly, UnknownDistroLeavesNoInstaller) {
  store.set("sensor.kubernetes.distro", "rke3");
  EXPECT_EQ(build().Installer, nullptr);
}

TEST_F(Assembly, ApplianceBranchIsTheReleaseChannel) {
  ASSERT_TRUE(mem.writeFile("/etc/oskava-deployment-branch", "testing\n  ", 0644));
  EXPECT_EQ(build().Kubernetes.RegistryConfig.ReleaseChannel, "testing");
  store.set("sensor.release_channel", "custom");
  EXPECT_EQ(build().Kubernetes.RegistryConfig.ReleaseChannel, "custom");
}

}  // namespace
}  // namespace sw
