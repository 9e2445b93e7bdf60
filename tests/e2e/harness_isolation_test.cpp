// The caller's cluster stays out of reach: a KUBECONFIG or in-cluster service address in the environment
// that runs the tests reaches neither the sandbox, nor the fixture servers, nor the fixture's clients,
// nor any test (the test binaries drop them before the first test).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/command.h"
#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/resource_ref.h"

extern char** environ;

namespace sw::e2e {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Another cluster, as the caller's shell might name it: a loopback listener that counts the connections
// it gets and closes each at once (so a client that reached it fails fast instead of waiting on TLS), and
// a kubeconfig for it in a directory of its own.
class DecoyCluster {
 public:
  DecoyCluster() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        ++connections_;
        ::close(c);
      }
    });
    dir_ = makeTempDir("decoy");
    kubeconfig_ = dir_ + "/kubeconfig.yaml";
    writeText(kubeconfig_,
              "apiVersion: v1\nkind: Config\n"
              "clusters:\n- name: decoy\n  cluster:\n    server: https://127.0.0.1:" +
                  std::to_string(port_) +
                  "\n    insecure-skip-tls-verify: true\n"
                  "users:\n- name: decoy\n  user:\n    token: decoy-token\n"
                  "contexts:\n- name: decoy\n  context:\n    cluster: decoy\n    user: decoy\n"
                  "current-context: decoy\n",
              0600);
  }
  ~DecoyCluster() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DecoyCluster(const DecoyCluster&) = delete;
  DecoyCluster& operator=(const DecoyCluster&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& kubeconfig() const { return kubeconfig_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accepter_;
  std::string dir_;
  std::string kubeconfig_;
};

// Every variable that names a cluster, pointed at the decoy, for the scope.
struct CallersCluster {
  explicit CallersCluster(const DecoyCluster& d)
      : kubeconfig("KUBECONFIG", d.kubeconfig()),
        host("KUBERNETES_SERVICE_HOST", "127.0.0.1"),
        port("KUBERNETES_SERVICE_PORT", std::to_string(d.port())),
        https("KUBERNETES_SERVICE_PORT_HTTPS", std::to_string(d.port())) {}
  ScopedEnv kubeconfig, host, port, https;
};

const char* const kShowClusterEnv = "env | grep -E '^(KUBECONFIG|KUBERNETES_SERVICE_)' || echo none";

TEST(HarnessIsolation, TheSandboxKeepsTheCallersClusterOut) {
  DecoyCluster decoy;
  CallersCluster callers(decoy);
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {"sensor: {}\n", 0600};
  // The decoy's kubeconfig is visible inside: only the variable naming it is missing.
  sb.shared = {decoy.dir()};
  sb.after = kShowClusterEnv;
  // Without a distribution's kubeconfig the tool has no cluster to read logs from.
  RunResult logs = runTool({"sensor", "logs", "sensor-api"}, sb);
  EXPECT_EQ(logs.status, 1) << logs.err;
  EXPECT_EQ(logs.after, "none\n");
  EXPECT_EQ(logs.out, "");
  {
    SandboxSession session(sb);
    RunResult env = session.run({"/bin/sh", "-c", kShowClusterEnv});
    EXPECT_EQ(env.out, "none\n");
    RunResult again = session.runTool({"sensor", "logs", "sensor-api"});
    EXPECT_EQ(again.status, 1) << again.err;
  }
  // A test that means a kubeconfig still gives it.
  Sandbox meant = sb;
  meant.env = {"KUBECONFIG=" + decoy.kubeconfig()};
  meant.after = "";
  RunResult given = runInSandbox({"/bin/sh", "-c", "echo \"$KUBECONFIG\""}, meant);
  EXPECT_EQ(given.out, decoy.kubeconfig() + "\n");
  EXPECT_EQ(decoy.connections(), 0) << "the sandboxed tool reached the caller's cluster";
}

TEST(HarnessIsolation, TheAPIFixtureKeepsTheCallersClusterOut) {
  DecoyCluster decoy;
  CallersCluster callers(decoy);
  auto f = KubeAPIFixture::start();
  ASSERT_TRUE(f) << f.error().message();
  // The server was started without them.
  std::string block = readText("/proc/" + std::to_string((*f)->pid()) + "/environ");
  ASSERT_NE(block.find("PATH="), std::string::npos) << "no environment read";
  for (size_t at = 0; at < block.size(); at = block.find('\0', at) + 1) {
    std::string entry = block.substr(at, block.find('\0', at) - at);
    EXPECT_NE(entry.rfind("KUBECONFIG=", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("KUBERNETES_SERVICE_", 0), 0u) << entry;
    if (block.find('\0', at) == std::string::npos) break;
  }
  // Its client talks to it alone.
  auto client = (*f)->client();
  ASSERT_TRUE(client);
  auto namespaces = client->clientset().list(resources::namespaces, "");
  EXPECT_TRUE(namespaces) << namespaces.error().message();
  EXPECT_EQ(decoy.connections(), 0) << "the fixture's client reached the caller's cluster";
}

// The test binaries drop the variables before the first test: run this test again in a child that is
// given them, and it finds none.
TEST(HarnessIsolation, TheTestBinaryStartsWithoutTheCallersCluster) {
  for (const char* name : {"KUBECONFIG", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  if (std::getenv("SW_HARNESS_CHILD") != nullptr) return;
  DecoyCluster decoy;
  CallersCluster callers(decoy);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  Command c;
  c.program = std::string(self, static_cast<size_t>(n));
  c.args = {"--gtest_filter=HarnessIsolation.TheTestBinaryStartsWithoutTheCallersCluster"};
  std::vector<std::string> env;
  for (char** e = ::environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("SW_HARNESS_CHILD=1");
  c.env = env;
  CommandOutput o = HostCommandRunner().run(c);
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out;
}

}  // namespace
}  // namespace sw::e2e
