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
#include "unit/host/host_test_support.h"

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
  store.set(
      "sensor.kubernetes.allow_ports",
      nlohmann::json::parse(
          R"([{"protocol": "tcp", "port": 22}, {"protocol": "tcp", "port": 70000}, {"protocol": "udp", "port": 0}])"));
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

// Entries Felix would die on, and interface names that would fence nothing or everything, are refused
// before the host changes, each with the setting and what is wrong with it.
TEST_F(Assembly, FenceSettingsThatCalicoCannotUseFailValidation) {
  testtools::ScopedInterfaces host({{"eth1", {{10, 0, 0, 5}}}, {"lo", {{127, 0, 0, 1}}}});
  struct Case {
    const char* distro;
    const char* allowPorts;  // JSON
    const char* iface;
    bool wait;
    std::string want;  // empty: valid
  } cases[] = {
      {"rke2",
       R"([{"protocol": "TCP", "port": "443", "net": "10.0.0.0/8"}, {"protocol": "udp", "port": 53}])",
       "eth1", false, ""},
      {"rke2",
       R"([{"protocol": "tcp", "port": 1, "net": "10.0.0.1"}, {"protocol": "Udp", "port": 65535, "net": "::/0"},
           {"protocol": "tcp", "port": 22, "net": "fd00::5"}, {"protocol": "tcp", "port": 22, "net": "0.0.0.0/0"},
           {"protocol": "tcp", "port": 22, "net": "2001:db8::/128"}])",
       "", false, ""},
      {"rke2", R"([{"protocol": "sctp", "port": 9}])", "", false,
       R"(sensor.kubernetes.allow_ports[0] (protocol "sctp", port 9, net ""): protocol "sctp" is not tcp or udp)"},
      {"k3s", R"([{"protocol": "tcp", "port": 22}, {"port": 80}])", "", false,
       R"(sensor.kubernetes.allow_ports[1] (protocol "", port 80, net ""): the protocol is missing; it must be tcp or udp)"},
      {"rke2", R"({"protocol": "icmp", "port": 1, "net": "any"})", "", false,
       R"(sensor.kubernetes.allow_ports[0] (protocol "icmp", port 1, net "any"): protocol "icmp" is not tcp or udp; )"
       R"(net "any" is neither an IP address nor a CIDR)"},
      {"rke2",
       R"([{"protocol": "udp", "port": 53, "net": "10.0.0.0/33"}, {"protocol": "tcp", "port": 1, "net": "10.0.0.0/"},
           {"protocol": "tcp", "port": 2, "net": "10.0.0.0/08"}, {"protocol": "tcp", "port": 3, "net": "fe80::1%eth0"},
           {"protocol": "tcp", "port": 4, "net": "::/129"}, {"protocol": "tcp", "port": 5, "net": " 10.0.0.0/8"},
           {"protocol": "tcp", "port": 6, "net": "010.0.0.1"}])",
       "", false,
       R"(sensor.kubernetes.allow_ports[0] (protocol "udp", port 53, net "10.0.0.0/33"): net "10.0.0.0/33" is neither an IP address nor a CIDR)"
       "\n"
       R"(sensor.kubernetes.allow_ports[1] (protocol "tcp", port 1, net "10.0.0.0/"): net "10.0.0.0/" is neither an IP address nor a CIDR)"
       "\n"
       R"(sensor.kubernetes.allow_ports[2] (protocol "tcp", port 2, net "10.0.0.0/08"): net "10.0.0.0/08" is neither an IP address nor a CIDR)"
       "\n"
       R"(sensor.kubernetes.allow_ports[3] (protocol "tcp", port 3, net "fe80::1%eth0"): net "fe80::1%eth0" is neither an IP address nor a CIDR)"
       "\n"
       R"(sensor.kubernetes.allow_ports[4] (protocol "tcp", port 4, net "::/129"): net "::/129" is neither an IP address nor a CIDR)"
       "\n"
       R"(sensor.kubernetes.allow_ports[5] (protocol "tcp", port 5, net " 10.0.0.0/8"): net " 10.0.0.0/8" is neither an IP address nor a CIDR)"
       "\n"
       R"(sensor.kubernetes.allow_ports[6] (protocol "tcp", port 6, net "010.0.0.1"): net "010.0.0.1" is neither an IP address nor a CIDR)"},
      // The name rules hold whatever the distribution; only RKE2 needs the interface at once.
      {"k3s", "[]", "*", false,
       R"(sensor.management_interface.name "*": "*" makes Calico fence every interface of the host, the pods' too, )"
       R"(and drop the cluster's own new connections; name the one management interface)"},
      {"rke2", "[]", "abcdefghijklmnop", true,
       R"(sensor.management_interface.name "abcdefghijklmnop": longer than 15 characters, which no Linux interface name is)"},
      {"k3s", "[]", "abcdefghijklmno", false, ""},
      {"k3s", "[]", "br-lan_0.100", false, ""},
      {"rke2", "[]", "eth 0", false,
       R"(sensor.management_interface.name "eth 0": an interface name holds only letters, digits, '_', '.' and '-')"},
      {"rke2", "[]", "eth0/1", true,
       R"(sensor.management_interface.name "eth0/1": an interface name holds only letters, digits, '_', '.' and '-')"},
      {"rke2", "[]", "..", true, R"(sensor.management_interface.name "..": not an interface name)"},
      {"rke2", "[]", "eth9", false,
       R"(sensor.management_interface.name "eth9": no such network interface on this host)"},
      // Told to wait, the installer waits for the interface to appear.
      {"rke2", "[]", "eth9", true, ""},
      {"k3s", "[]", "eth9", false, ""},
      {"rke2", "[]", "eth1", false, ""},
  };
  for (const auto& c : cases) {
    SettingsStore fresh;
    setDefaults(fresh);
    fresh.set("sensor.kubernetes.distro", c.distro);
    fresh.set("sensor.kubernetes.allow_ports", nlohmann::json::parse(c.allowPorts));
    fresh.set("sensor.management_interface.name", c.iface);
    fresh.set("sensor.management_interface.wait", c.wait);
    store = fresh;
    auto st = validateSensor(build());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.allowPorts << " " << c.iface << "\n" << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.allowPorts << " " << c.iface;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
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
