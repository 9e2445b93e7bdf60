/*
 * Covers the RKE2 installer from its generated texts to its early refusals. The configuration, the
 * ingress override and the tool wrappers are produced and then parsed, compared or executed, while
 * the bootstrap tests check that a failure leaves an in-memory file system untouched. Two tests
 * depend on the build: they skip themselves where RKE2 is supported, because they describe the
 * stub carried in its place. The wrapper test alone works on the real file system, since its
 * scripts have to run.
 */
#include "install/rke2_installer.h"

#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "base/yaml.h"
#include "install/payloads.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;
using testtools::TempDir;

TEST(RKE2InstallerTest, ConfigFileIsOwnerOnlyAndCarriesTokensOnlyAfterAMigration) {
  MemoryFileSystem mem;
  ScopedFs scope(&mem);
  Kubernetes k;
  k.DataDir = "/var/lib/rancher/rke2";
  k.ClusterCIDR = "10.42.0.0/16";
  auto inst = newRKE2Installer("", "", "", k);
  ASSERT_TRUE(inst->writeConfig());
  // Comparing the whole text also proves that no token key is written while the tokens are empty.
  // The mode is quoted so that YAML readers keep it as the string 0600 instead of reading a
  // number.
  EXPECT_EQ(*fs().readFile(kRKE2ConfigPath),
            "cluster-cidr: 10.42.0.0/16\nsecrets-encryption: true\nenable-servicelb: true\n"
            "write-kubeconfig-mode: \"0600\"\ndata-dir: /var/lib/rancher/rke2\n");
  EXPECT_EQ(mem.modeOf(kRKE2ConfigPath), 0600u);
  inst->Config.Token = "K10srv::server:abc";
  inst->Config.AgentToken = "agent-xyz";
  // The second call replaces the file from the current Config, so tokens set after the first write
  // are picked up.
  ASSERT_TRUE(inst->writeConfig());
  auto doc = yaml::parseFirst(*fs().readFile(kRKE2ConfigPath));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["token"], "K10srv::server:abc");
  EXPECT_EQ((*doc)["agent-token"], "agent-xyz");
  EXPECT_EQ(inst->Config.goString().find("abc"), std::string::npos) << "tokens never reach the debug log";
}

// The node address is resolved before anything is written: a missing management interface used to end
// the install after the registry configuration was already on the host.
TEST(RKE2InstallerTest, MissingManagementInterfaceEndsTheInstallBeforeAnyFile) {
  MemoryFileSystem mem;
  ScopedFs scope(&mem);
  // The simulated host has eth1 only, so looking up eth9 fails whatever interfaces the machine
  // running the test has.
  testtools::ScopedInterfaces host({{"eth1", {{10, 1, 2, 3}}}});
  Kubernetes k;
  k.Distro = "rke2";
  k.DataDir = "/var/lib/rancher/rke2";
  k.ManagementInterface = {"eth9", false};
  auto inst = newRKE2Installer("", "", "", k);
  auto st = inst->bootstrap("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "could not find interface \"eth9\": route ip+net: no such network interface");
  // Nothing in this test creates the directory, so finding it would mean that bootstrap had begun
  // writing.
  EXPECT_FALSE(mem.exists("/etc/rancher")) << "nothing is written";
  EXPECT_FALSE(mem.exists("/var/lib/rancher"));
}

// The support flag is passed as an argument, which lets both outcomes be checked on any build.
TEST(RKE2Support, ABuildWithoutRKE2RefusesAtOnceWithAFatalError) {
  ASSERT_TRUE(payloads::requireRKE2(true));
  auto st = payloads::requireRKE2(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "RKE2 not supported on ARM64");
  // Fatal, so the deploy's wrapping leaves the text as it is.
  EXPECT_TRUE(st.error().fatal());
}

// The arm64 build carries a stub for RKE2: its bootstrap stops before the first file, not after a
// ten-minute readiness wait that can only fail.
TEST(RKE2InstallerTest, BootstrapOnABuildWithoutRKE2WritesNothing) {
  if (payloads::kRKE2Supported) GTEST_SKIP() << "this build carries RKE2; the arm64 build runs this";
  MemoryFileSystem mem;
  ScopedFs scope(&mem);
  Kubernetes k;
  k.Distro = "rke2";
  k.DataDir = "/var/lib/rancher/rke2";
  auto inst = newRKE2Installer("", "", "", k);
  auto st = inst->BootstrapSystem("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "RKE2 not supported on ARM64");
  EXPECT_FALSE(mem.exists("/etc/rancher"));
  EXPECT_FALSE(mem.exists("/var/lib/rancher"));
}

TEST(RKE2Support, AnArm64BuildCarriesTheStubAndAnEmptyRuntimeArchive) {
  if (payloads::kRKE2Supported) GTEST_SKIP() << "this build carries RKE2; the arm64 build runs this";
  auto exe = payloads::rke2Executable();
  ASSERT_FALSE(exe.missing);
  EXPECT_EQ(exe.data, "#!/bin/bash\necho \"RKE2 not supported on ARM64\"\nexit 1\n");
  EXPECT_FALSE(exe.standIn) << "the stub is what an arm64 release carries, not a development stand-in";
  auto runtime = payloads::rke2RuntimeImage();
  ASSERT_FALSE(runtime.missing);
  // An empty archive is a valid payload here and differs from a missing one, which the assertion
  // above rules out.
  EXPECT_EQ(runtime.data.size(), 0u);
}

TEST(RKE2InstallerTest, IngressOverrideIsOneHelmChartConfig) {
  auto docs = yaml::parseAll(nginxHelmChartConfig());
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  const auto& d = (*docs)[0];
  EXPECT_EQ(d["kind"], "HelmChartConfig");
  EXPECT_EQ(d["metadata"]["name"], "rke2-ingress-nginx");
  // The chart values are YAML held as a string inside the outer YAML document, so they need a
  // second parse before their keys can be checked.
  std::string values = d["spec"]["valuesContent"];
  EXPECT_NE(values.back(), '\n') << "a literal block without its final newline";
  auto chart = yaml::parseFirst(values);
  ASSERT_TRUE(chart);
  EXPECT_EQ((*chart)["controller"]["service"]["nodePorts"],
            nlohmann::json({{"http", 30480}, {"https", 30443}}));
  EXPECT_EQ((*chart)["controller"]["hostPort"]["enabled"], false);
}

TEST(RKE2InstallerTest, WrappersReachRKE2ToolsWithTheirDefaults) {
  TempDir tmp;
  std::string data = tmp.path + "/rke2";
  ASSERT_TRUE(HostFileSystem().mkdirAll(data + "/bin", 0755));
  for (const char* tool : {"kubectl", "ctr", "crictl"}) {
    // Each tool reports its environment and arguments.
    ASSERT_TRUE(HostFileSystem().writeFile(
        data + "/bin/" + tool, "#!/bin/sh\necho \"$(basename \"$0\") $KUBECONFIG$CRI_CONFIG_FILE $*\"\n",
        0755));
  }
  // The fake tools print both variables joined, so each expected line also shows that the wrapper
  // did not add the other one. An empty KUBECONFIG counts as unset and gets the default, while a
  // non-empty one is kept. The crictl default follows the data directory; the kubectl default is a
  // fixed path. For ctr, the caller's CRI_CONFIG_FILE passes through and nothing is added.
  struct Case {
    const char* tool;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"kubectl", {}, "kubectl /etc/rancher/rke2/rke2.yaml get nodes -o wide\n"},
      {"kubectl", {"KUBECONFIG=/root/other.yaml"}, "kubectl /root/other.yaml get nodes -o wide\n"},
      {"kubectl", {"KUBECONFIG="}, "kubectl /etc/rancher/rke2/rke2.yaml get nodes -o wide\n"},
      {"crictl", {}, "crictl " + data + "/agent/etc/crictl.yaml get nodes -o wide\n"},
      {"ctr", {"CRI_CONFIG_FILE=/x.yaml"}, "ctr /x.yaml get nodes -o wide\n"},
  };
  for (const auto& c : cases) {
    auto text = wrapperScript(c.tool, data);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("#!/bin/bash\n\n", 0), 0u);
    std::string path = tmp.path + "/" + c.tool;
    ASSERT_TRUE(HostFileSystem().writeFile(path, *text, 0755));
    // The fake tools call basename, which is found through PATH. The case's own variables are
    // appended after it.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    CommandOutput out =
        HostCommandRunner().run(Command{.program = path, .args = {"get", "nodes", "-o", "wide"}, .env = env});
    EXPECT_EQ(out.out, c.want) << c.tool;
  }
}

}  // namespace
}  // namespace sw
