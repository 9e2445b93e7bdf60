// Kubeconfig forms: inline data as K3s and RKE2 write it, file references, tokens, and the ways it fails.
#include "kube/kubeconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/filesystem.h"
#include "base/log.h"

namespace sw {
namespace {

std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

const std::string kCA = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN EC PRIVATE KEY-----\nSECRETKEY\n-----END EC PRIVATE KEY-----\n";

// The form K3s and RKE2 write.
std::string k3sForm() {
  return "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " + b64(kCA) +
         "\n    server: https://127.0.0.1:6443\n  name: default\ncontexts:\n- context:\n    cluster: "
         "default\n"
         "    user: default\n  name: default\ncurrent-context: default\nkind: Config\npreferences: "
         "{}\nusers:\n"
         "- name: default\n  user:\n    client-certificate-data: " +
         b64(kCert) + "\n    client-key-data: " + b64(kKey) + "\n";
}

class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override { previous = setFs(&mem); }
  void TearDown() override { setFs(previous); }
  MemoryFileSystem mem;
  FileSystem* previous = nullptr;
};

TEST_F(KubeconfigTest, TheK3sFormCarriesEverythingInline) {
  auto c = parseKubeConfig(k3sForm(), "/etc/rancher/k3s");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server, "https://127.0.0.1:6443");
  EXPECT_EQ(c->caData, kCA);
  EXPECT_EQ(c->clientCertData, kCert);
  EXPECT_EQ(c->clientKeyData, kKey);
  EXPECT_FALSE(c->insecureSkipTLSVerify);
  EXPECT_EQ(c->qps, 5);
  EXPECT_EQ(c->burst, 10);
}

TEST_F(KubeconfigTest, TheCurrentContextPicksClusterAndUserAndFilesAreReadBesideTheKubeconfig) {
  ASSERT_TRUE(mem.mkdirAll("/home/op/.kube/pki", 0755));
  ASSERT_TRUE(mem.mkdirAll("/etc", 0755));
  ASSERT_TRUE(mem.writeFile("/home/op/.kube/pki/ca.crt", kCA, 0644));
  ASSERT_TRUE(mem.writeFile("/home/op/.kube/pki/admin.crt", kCert, 0644));
  ASSERT_TRUE(mem.writeFile("/etc/admin.key", kKey, 0600));
  ASSERT_TRUE(mem.writeFile("/home/op/.kube/config",
                            "apiVersion: v1\nkind: Config\ncurrent-context: work\n"
                            "clusters:\n- name: home\n  cluster: {server: 'https://10.0.0.1:6443'}\n"
                            "- name: work\n  cluster:\n    server: https://192.168.1.5:6443\n"
                            "    certificate-authority: pki/ca.crt\n"
                            "contexts:\n- name: home\n  context: {cluster: home, user: nobody}\n"
                            "- name: work\n  context: {cluster: work, user: admin}\n"
                            "users:\n- name: admin\n  user:\n    client-certificate: pki/admin.crt\n"
                            "    client-key: /etc/admin.key\n",
                            0600));
  auto c = loadKubeConfig("/home/op/.kube/config");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server, "https://192.168.1.5:6443");
  EXPECT_EQ(c->caData, kCA);
  EXPECT_EQ(c->clientCertData, kCert);
  EXPECT_EQ(c->clientKeyData, kKey);
}

TEST_F(KubeconfigTest, BearerTokensInlineOrFromAFileAreRedactedFromLogs) {
  ASSERT_TRUE(mem.mkdirAll("/var", 0755));
  ASSERT_TRUE(mem.writeFile("/var/token", "file-token-0123456789\n", 0600));
  const char* base =
      "apiVersion: v1\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://h:6443\n"
      "    insecure-skip-tls-verify: true\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\nusers:\n- "
      "name: u\n"
      "  user:\n";
  auto inline_ = parseKubeConfig(std::string(base) + "    token: inline-token-abcdef\n", "/");
  ASSERT_TRUE(inline_) << inline_.error().message();
  EXPECT_EQ(inline_->token, "inline-token-abcdef");
  EXPECT_TRUE(inline_->insecureSkipTLSVerify);
  auto fromFile = parseKubeConfig(std::string(base) + "    tokenFile: /var/token\n", "/");
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(fromFile->token, "file-token-0123456789");
  EXPECT_EQ(log::redact("auth inline-token-abcdef and file-token-0123456789"),
            "auth [REDACTED] and [REDACTED]");
}

// A token is sent as a header line; a line break inside it would add headers of the file writer's choosing.
TEST_F(KubeconfigTest, TokensWithControlCharactersAreRefused) {
  ASSERT_TRUE(mem.mkdirAll("/var", 0755));
  const char* base =
      "apiVersion: v1\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://h:6443\n"
      "contexts:\n- name: c\n  context: {cluster: k, user: u}\nusers:\n- name: u\n  user:\n";
  struct Case {
    std::string user;       // lines of the user entry
    std::string tokenFile;  // content of /var/token
  } cases[] = {
      {"    token: \"abc\\r\\nX-Injected: yes\"\n", ""},
      {"    token: \"abc\\nX-Injected: yes\"\n", ""},
      {"    token: \"abc\\u0000def\"\n", ""},
      {"    token: \"abc\\tdef\"\n", ""},
      {"    tokenFile: /var/token\n", "abc\r\nX-Injected: yes\n"},
      {"    tokenFile: /var/token\n", "abc\x7f\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(mem.writeFile("/var/token", c.tokenFile, 0600));
    auto r = parseKubeConfig(std::string(base) + c.user, "/");
    ASSERT_FALSE(r) << c.user;
    EXPECT_EQ(r.error().message(),
              "invalid configuration: the token of user \"u\" contains control characters");
  }
  // Line breaks at the end of a token file are the file's, not the token's.
  ASSERT_TRUE(mem.writeFile("/var/token", "abc-def\r\n", 0600));
  auto ok = parseKubeConfig(std::string(base) + "    tokenFile: /var/token\n", "/");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->token, "abc-def");
}

TEST_F(KubeconfigTest, BrokenKubeconfigsSayWhatIsWrongWithoutQuotingKeyMaterial) {
  std::string good = k3sForm();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"apiVersion: v1\nkind: Config\n",
       "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment "
       "variable"},
      {replace("current-context: default", "current-context: other"),
       "invalid configuration: context was not found for specified context: other"},
      {replace("    cluster: default\n", "    cluster: gone\n"),
       "invalid configuration: cluster \"gone\" was not found for context \"default\""},
      {replace("    user: default\n", "    user: gone\n"),
       "invalid configuration: user \"gone\" was not found for context \"default\""},
      {replace("    server: https://127.0.0.1:6443\n", ""),
       "invalid configuration: cluster has no server defined"},
      {replace("    server:", "    insecure-skip-tls-verify: true\n    server:"),
       "invalid configuration: specifying a root certificates file with the insecure flag is not allowed"},
      {replace("    client-key-data: " + b64(kKey),
               "    client-key-data: " + b64(kKey).substr(0, 20) + "!" + b64(kKey).substr(21)),
       "invalid client-key-data: illegal base64 data at input byte 20"},
      {replace("    client-key-data: " + b64(kKey) + "\n", ""),
       "invalid configuration: user \"default\" needs both a client certificate and a client key to use the "
       "client "
       "certificate authentication method"},
      {"- just\n- a list\n", "kubeconfig is not a mapping"},
  };
  for (const auto& c : cases) {
    auto r = parseKubeConfig(c.text, "/etc");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().message().find(b64(kKey).substr(4, 12)), std::string::npos);
  }
}

TEST_F(KubeconfigTest, LoadFailuresNameTheFile) {
  auto missing = loadKubeConfig("/etc/rancher/k3s/k3s.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /etc/rancher/k3s/k3s.yaml: no such file or directory");
  ASSERT_TRUE(mem.writeFile("/bad.yaml", "current-context: [\n", 0600));
  auto bad = loadKubeConfig("/bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("error loading config file \"/bad.yaml\": ", 0), 0u)
      << bad.error().message();

  // Only regular files within the size limit: the kubeconfig itself and the files it names.
  ASSERT_TRUE(mem.mkdirAll("/etc/rancher/k3s/k3s.yaml", 0755));
  EXPECT_EQ(loadKubeConfig("/etc/rancher/k3s/k3s.yaml").error().message(),
            "read /etc/rancher/k3s/k3s.yaml: not a regular file");
  ASSERT_TRUE(mem.writeFile("/big.yaml", "# " + std::string(4 << 20, 'x'), 0600));
  EXPECT_EQ(loadKubeConfig("/big.yaml").error().message(),
            "read /big.yaml: larger than the limit of 4194304 bytes");
  std::string named = k3sForm();
  named.replace(named.find("    client-key-data: "),
                std::string("    client-key-data: ").size() + b64(kKey).size(),
                "    client-key: /etc/rancher");
  auto dirKey = parseKubeConfig(named, "/");
  ASSERT_FALSE(dirKey);
  EXPECT_EQ(dirKey.error().message(), "unable to read client-key: read /etc/rancher: not a regular file");
}

TEST_F(KubeconfigTest, AnEmptyPathMeansTheInClusterConfigurationWhichAHostLacks) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  std::string saved = host != nullptr ? host : "";
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  auto c = loadKubeConfig("");
  if (host != nullptr) ::setenv("KUBERNETES_SERVICE_HOST", saved.c_str(), 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT "
            "must be defined");
}

TEST(KubeconfigPath, KUBECONFIGSetAndNotEmptyReplacesTheGivenPath) {
  const char* old = std::getenv("KUBECONFIG");
  std::string saved = old != nullptr ? old : "";
  ::setenv("KUBECONFIG", "/tmp/other.yaml", 1);
  EXPECT_EQ(kubeconfigPath("/etc/rancher/k3s/k3s.yaml"), "/tmp/other.yaml");
  ::setenv("KUBECONFIG", "", 1);
  EXPECT_EQ(kubeconfigPath("/etc/rancher/k3s/k3s.yaml"), "/etc/rancher/k3s/k3s.yaml");
  ::unsetenv("KUBECONFIG");
  EXPECT_EQ(kubeconfigPath("/etc/rancher/rke2/rke2.yaml"), "/etc/rancher/rke2/rke2.yaml");
  if (old != nullptr) ::setenv("KUBECONFIG", saved.c_str(), 1);
}

TEST(Base64, DecodesPaddedTextAndRejectsTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},          {"YQ==", true, "a"},        {"YWI=", true, "ab"}, {"YWJj", true, "abc"},
      {"YW\nJj", true, "abc"}, {"YQ", false, ""},          {"Y===", false, ""},  {"YQ==YQ==", false, ""},
      {"YW*j", false, ""},     {"/+8=", true, "\xff\xef"},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    if (r && c.ok) EXPECT_EQ(*r, c.out) << c.in;
  }
}

}  // namespace
}  // namespace sw
