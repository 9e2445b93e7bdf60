/*
 * Checks how writeRegistryConfig turns install settings into registries.yaml and a containerd
 * template with the header block. Tests build settings with kube(), run against an in-memory file
 * system and compare the parsed result from written(). An empty registry gives the cloud layout,
 * with endpoints named after the channel; a private one replaces the mirrors and removes the
 * template, unless its host lies under the cloud domain. The result also depends on
 * /etc/machine-id and /etc/hosts, so the fixture seeds both.
 */
#include "install/registry.h"

#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "base/yaml.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

// Leaving the registry empty selects the cloud layout. DataDir has to match the directory at the
// head of kTemplate, or the template checks would look in the wrong place.
Kubernetes kube(const std::string& channel, const std::string& registry = "", const std::string& user = "",
                const std::string& password = "") {
  Kubernetes k;
  k.DataDir = "/var/lib/rancher/k3s";
  k.RegistryConfig.ReleaseChannel = channel;
  k.RegistryConfig.Signature = "sig-123";
  k.RegistryConfig.Credentials = {registry, user, password};
  return k;
}

const std::string kTemplate = "/var/lib/rancher/k3s/agent/etc/containerd/config.toml.tmpl";
const std::string kRegistries = "/etc/rancher/k3s/registries.yaml";

class RegistryConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mem.mkdirAll("/etc", 0755));
    // The newline must not reach the template: the header test expects Instance-uuid to be exactly
    // 0123abcd.
    ASSERT_TRUE(mem.writeFile("/etc/machine-id", "0123abcd\n", 0444));
    ASSERT_TRUE(mem.writeFile("/etc/os-release", "ID=debian\nVERSION_ID=12\n", 0644));
    ASSERT_TRUE(mem.writeFile("/etc/hosts", "127.0.0.1 localhost\n", 0644));
  }
  // A gtest ASSERT cannot be used in a function that returns a value, hence EXPECT with fallbacks:
  // a missing file is parsed as empty text, and a failed parse gives a null document.
  nlohmann::json written() {
    auto text = fs().readFile(kRegistries);
    EXPECT_TRUE(text) << kRegistries;
    auto doc = yaml::parseFirst(text ? *text : "");
    EXPECT_TRUE(doc);
    return doc ? *doc : nlohmann::json();
  }
  MemoryFileSystem mem;
  // Declared after mem, so it is destroyed before the file system it points to.
  ScopedFs scope{&mem};
};

TEST_F(RegistryConfigTest, CloudEndpointFollowsTheReleaseChannel) {
  for (std::string channel : {"release", "testing", "development"}) {
    ASSERT_TRUE(writeRegistryConfig(kube(channel)));
    std::string endpoint = "https://" + channel + "-jws." + cloudAPIDomain();
    // In these nested lists, pairs headed by strings become a JSON object, while {endpoint}
    // becomes an array of one string.
    nlohmann::json want = {
        {"mirrors",
         {{"docker.io",
           {{"endpoint", {endpoint}}, {"rewrite", {{"^rancher/(.*)", "kube-sensor/rancher-$1"}}}}},
          {defaultRegistryHost(),
           {{"endpoint", {endpoint}},
            {"rewrite", {{"^sablewire/engineering/velmora/(.*)", "kube-sensor/$1"}}}}}}}};
    EXPECT_EQ(written(), want) << channel;
    EXPECT_EQ(mem.modeOf(kRegistries), 0600u);
    EXPECT_EQ(mem.modeOf(kTemplate), 0600u);
  }
}

TEST_F(RegistryConfigTest, TemplateEndsWithTheHeaderBlock) {
  ASSERT_TRUE(writeRegistryConfig(kube("release")));
  auto text = fs().readFile(kTemplate);
  ASSERT_TRUE(text);
  std::string block =
      "\n# Allow pulling from ECR via QZT JWS Endpoint\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".registry.headers]\n"
      "Signature = [\"sig-123\"]\nInstance-uuid = [\"0123abcd\"]\n";
  // Guards the subtraction below: for a shorter text the unsigned difference would wrap and substr
  // would throw.
  ASSERT_GE(text->size(), block.size());
  EXPECT_EQ(text->substr(text->size() - block.size()), block);
}

TEST_F(RegistryConfigTest, HeaderValuesCannotBreakOutOfTheirStrings) {
  // TOML basic strings, and Go template actions printed rather than run by the distribution.
  EXPECT_EQ(containerdTemplateText("", "a\"b\\c\n{{.X}}", "id"),
            "\n# Allow pulling from ECR via QZT JWS Endpoint\n"
            "[plugins.\"io.containerd.grpc.v1.cri\".registry.headers]\n"
            "Signature = [\"a\\\"b\\\\c\\u000A{{\"{{\"}}.X}}\"]\nInstance-uuid = [\"id\"]\n");
}

TEST_F(RegistryConfigTest, PrivateRegistryLayouts) {
  struct Case {
    const char* name;
    std::string registry, user, password;
    nlohmann::json dockerRewrite, configs;
  } cases[] = {
      {"own registry with credentials",
       "registry.corp.example:5000",
       "bob",
       "s3cr:et #\"'\nx",
       {{"^rancher/(.*)", "kube-sensor/rancher-$1"}},
       {{"registry.corp.example:5000", {{"auth", {{"username", "bob"}, {"password", "s3cr:et #\"'\nx"}}}}}}},
      {"default registry host",
       defaultRegistryHost(),
       "u",
       "p",
       {{"^rancher/(.*)", "sablewire/engineering/velmora/rancher-$1"}},
       {{defaultRegistryHost(), {{"auth", {{"username", "u"}, {"password", "p"}}}}}}},
      {"no credentials still names the registry",
       "registry.corp.example",
       "",
       "",
       {{"^rancher/(.*)", "kube-sensor/rancher-$1"}},
       {{"registry.corp.example", nlohmann::json::object()}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(mem.mkdirAll(dirName(kTemplate), 0755));
    // Planting an earlier template makes the check below prove removal, not merely that none was
    // written.
    ASSERT_TRUE(mem.writeFile(kTemplate, "stale", 0600));
    ASSERT_TRUE(writeRegistryConfig(kube("release", c.registry, c.user, c.password))) << c.name;
    nlohmann::json want = {
        {"mirrors",
         {{"docker.io", {{"endpoint", {"https://" + c.registry}}, {"rewrite", c.dockerRewrite}}},
          {c.registry, {{"endpoint", {c.registry}}}}}},
        {"configs", c.configs}};
    EXPECT_EQ(written(), want) << c.name;
    EXPECT_FALSE(fs().exists(kTemplate)) << c.name << ": the cloud headers must not reach a private registry";
    EXPECT_EQ(mem.modeOf(kRegistries), 0600u);
  }
}

TEST_F(RegistryConfigTest, PrivateRegistryUnderTheCloudDomainKeepsTheTemplate) {
  std::string host = "mirror." + cloudAPIDomain();
  ASSERT_TRUE(writeRegistryConfig(kube("release", host, "u", "p")));
  EXPECT_TRUE(fs().exists(kTemplate));
  EXPECT_EQ(written()["mirrors"][host]["endpoint"], nlohmann::json({host}));
}

TEST_F(RegistryConfigTest, DevelopmentHostAddsTheLocalMirror) {
  ASSERT_TRUE(writeRegistryConfig(kube("release")));
  EXPECT_FALSE(written()["mirrors"].contains("localhost:5001"));
  // Only the hosts file changes between the two writes, so the extra mirror can come from nowhere
  // else.
  ASSERT_TRUE(mem.writeFile("/etc/hosts", "10.0.2.2 " + developmentHostName() + "\n", 0644));
  ASSERT_TRUE(writeRegistryConfig(kube("release")));
  EXPECT_EQ(written()["mirrors"]["localhost:5001"],
            nlohmann::json({{"endpoint", {"http://" + developmentHostName() + ":5001"}}}));
}

TEST_F(RegistryConfigTest, UnreadableHostsFileOnlyWarns) {
  mem.denyRead("/etc/hosts");
  ASSERT_TRUE(writeRegistryConfig(kube("release")));
  EXPECT_TRUE(fs().exists(kRegistries));
}

// The id feeds the Instance-uuid header, so its absence has to surface before either file is
// written. Calling rfind with position 0 is a prefix test that leaves the underlying cause open.
TEST_F(RegistryConfigTest, MissingInstanceIdWritesNothing) {
  ASSERT_TRUE(mem.remove("/etc/machine-id"));
  auto st = writeRegistryConfig(kube("release"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("error writing containerd config template: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(fs().exists(kTemplate));
  EXPECT_FALSE(fs().exists(kRegistries));
}

}  // namespace
}  // namespace sw
