#include <gtest/gtest.h>

#include "host/runit_service.h"
#include "host/systemd_service.h"
#include "install/k3s_installer.h"
#include "install/rke2_installer.h"
#include "test_paths.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedEnv;
using testtools::TempDir;

struct ManagerFields {
  std::string kind, name, command, dataDir;
  bool operator==(const ManagerFields&) const = default;
};

ManagerFields fieldsOf(const std::shared_ptr<ServiceManager>& m) {
  if (auto* s = dynamic_cast<SystemDService*>(m.get())) return {"systemd", s->Name, s->Command, s->DataDir};
  if (auto* r = dynamic_cast<RunItService*>(m.get())) return {"runit", r->Name, r->Command, r->DataDir};
  return {"none", "", "", ""};
}

Kubernetes defaults(const std::string& distro, const std::string& dataDir) {
  Kubernetes k;
  k.Install = true;
  k.Distro = distro;
  k.BinDir = "/usr/local/bin/";
  k.DataDir = dataDir;
  k.ClusterCIDR = "10.42.0.0/16";
  k.ServiceCIDR = "10.43.0.0/16";
  k.ClusterDNS = "10.43.0.10";
  k.KubeletArgs = {"max-pods=250"};
  k.KubeProxyArgs = {"proxy-mode=ipvs"};
  k.NodeName = "sensor-1";
  return k;
}

const std::string kStandinBin = std::string(SW_SOURCE_DIR) + "/standin/host/bin";

TEST(InstallersTest, K3sFromTheSettings) {
  ScopedEnv path("PATH", kStandinBin);
  Kubernetes kube = defaults("k3s", "/var/lib/rancher/k3s");
  auto inst = newK3SInstaller("sensor", "registry.example", "user", "pw-secret", kube);
  ASSERT_NE(inst->KubeInstallConfig, nullptr);
  const KubeInstallConfig& cfg = *inst->KubeInstallConfig;
  EXPECT_EQ(fieldsOf(cfg.ServiceManager),
            (ManagerFields{"systemd", "k3s", "/usr/local/bin/k3s", "/var/lib/rancher/k3s"}));
  EXPECT_EQ(cfg.Bootstrap.Credentials.ContainerRegistry, "registry.example");
  EXPECT_EQ(cfg.Bootstrap.Credentials.RegistryUsername, "user");
  EXPECT_EQ(cfg.Bootstrap.Credentials.RegistryPassword, "pw-secret");
  EXPECT_EQ(inst->installConfig(), &cfg);
  EXPECT_EQ(inst->DeploymentType, "sensor");

  // The installer's copy evolves apart from the caller's record.
  kube.NodeName = "renamed";
  EXPECT_EQ(cfg.Kubernetes.NodeName, "sensor-1");
  EXPECT_EQ(inst->Config.NodeName, "sensor-1");

  ConfigEntries want = {
      {"kubelet-arg", {"max-pods=250"}}, {"cluster-cidr", "10.42.0.0/16"},
      {"service-cidr", "10.43.0.0/16"},  {"disable", {"traefik"}},
      {"secrets-encryption", true},      {"data-dir", "/var/lib/rancher/k3s"},
      {"cluster-dns", "10.43.0.10"},     {"kube-proxy-arg", {"proxy-mode=ipvs"}},
      {"node-name", "sensor-1"},
  };
  EXPECT_EQ(inst->Config.entries(), want);

  // Filled later by the installer: the address keys appear in their place.
  inst->Config.NodeIP = "192.0.2.2";
  inst->Config.NodeExternalIP = "192.0.2.2";
  inst->Config.ClusterInit = true;
  auto entries = inst->Config.entries();
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[4].first, "node-ip");
  EXPECT_EQ(entries[5].first, "node-external-ip");
  EXPECT_EQ(entries[8].first, "cluster-init");
}

TEST(InstallersTest, RKE2FromTheSettings) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path);
  auto inst = newRKE2Installer("", "", "", defaults("rke2", "/data/rke2"));
  const KubeInstallConfig& cfg = *inst->KubeInstallConfig;
  EXPECT_EQ(fieldsOf(cfg.ServiceManager),
            (ManagerFields{"runit", "rke2-server", "/usr/local/bin/rke2", "/data/rke2"}));
  EXPECT_TRUE(inst->Config.Disable.empty());
  ConfigEntries want = {
      {"kubelet-arg", {"max-pods=250"}},
      {"cluster-cidr", "10.42.0.0/16"},
      {"service-cidr", "10.43.0.0/16"},
      {"secrets-encryption", true},
      {"enable-servicelb", true},
      {"write-kubeconfig-mode", "0600"},
      {"data-dir", "/data/rke2"},
      {"cluster-dns", "10.43.0.10"},
      {"kube-proxy-arg", {"proxy-mode=ipvs"}},
      {"node-name", "sensor-1"},
  };
  EXPECT_EQ(inst->Config.entries(), want);
  inst->Config.Token = "server-token";
  inst->Config.AgentToken = "agent-token";
  auto entries = inst->Config.entries();
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[7].first, "token");
  EXPECT_EQ(entries[8].first, "agent-token");
}

TEST(InstallersTest, InstallAndOrStartHasNoBehaviourOfItsOwn) {
  auto k3s = newK3SInstaller("sensor", "", "", "", Kubernetes{});
  auto rke2 = newRKE2Installer("", "", "", Kubernetes{});
  for (KubeInstaller* i : {static_cast<KubeInstaller*>(k3s.get()), static_cast<KubeInstaller*>(rke2.get())}) {
    // No installer gives it a behaviour.
    auto st = i->InstallAndOrStart("/a");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cannot run InstallAndOrStart: no installer is set");
    EXPECT_FALSE(st.error().fatal());
  }
  EXPECT_EQ(fieldsOf(k3s->KubeInstallConfig->ServiceManager).command,
            "k3s");  // empty BinDir joins to the name
}

}  // namespace
}  // namespace sw
