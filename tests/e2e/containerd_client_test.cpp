// Our containerd client against Debian's real containerd: what it lists beside what ctr lists, the
// namespace it asks in, CRI pulls, and the connection time limit on sockets that never answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "containerd/client.h"
#include "fixtures/containerd_fixture.h"
#include "harness/sandbox.h"
#include "install/image_lists.h"

namespace sw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The 47 references the K3s installer requires: the K3s list and the Sensor list.
std::vector<std::string> requiredImages() {
  auto refs = GetManifestImages("k3s");
  auto sensor = GetManifestImages("sablewire");
  refs.insert(refs.end(), sensor.begin(), sensor.end());
  return refs;
}

std::unique_ptr<containerd::Client> connectTo(const std::string& socket, const std::string& ns) {
  auto c = containerd::Client::connect(socket, ns, 10s);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST(ContainerdClient, ListsTheNamespaceExactlyAsCtrDoes) {
  auto f = ContainerdFixture::start({});
  ASSERT_TRUE(f) << f.error().message();
  auto refs = requiredImages();
  ASSERT_EQ(refs.size(), 47u);
  std::string archive = (*f)->dir() + "/required.tar";
  ASSERT_TRUE(makeImageArchive(archive, refs));
  ASSERT_TRUE((*f)->importArchive("k8s.io", archive));
  // Another namespace holds another image: the namespace header must keep it out of the k8s.io list.
  std::string other = (*f)->dir() + "/other.tar";
  ASSERT_TRUE(makeImageArchive(other, {"registry.sablewire.example/elsewhere/only-default:1"}));
  ASSERT_TRUE((*f)->importArchive("default", other));

  auto client = connectTo((*f)->socket(), "k8s.io");
  ASSERT_TRUE(client);
  auto names = client->listImageNames();
  ASSERT_TRUE(names) << names.error().message();
  auto ctr = (*f)->ctr("k8s.io", {"images", "ls", "-q"});
  ASSERT_TRUE(ctr) << ctr.error().message();
  EXPECT_EQ(*names, lines(*ctr));
  EXPECT_EQ(sorted(*names), sorted(refs));

  auto inDefault = connectTo((*f)->socket(), "default")->listImageNames();
  ASSERT_TRUE(inDefault) << inDefault.error().message();
  EXPECT_EQ(*inDefault, std::vector<std::string>{"registry.sablewire.example/elsewhere/only-default:1"});

  auto inEmpty = connectTo((*f)->socket(), "nothing-here")->listImageNames();
  ASSERT_TRUE(inEmpty) << inEmpty.error().message();
  EXPECT_TRUE(inEmpty->empty());
}

TEST(ContainerdClient, CallErrorsCarryContainerdsReason) {
  auto f = ContainerdFixture::start({});
  ASSERT_TRUE(f) << f.error().message();
  // containerd refuses a call without a namespace; the text reads as Go's gRPC prints it.
  auto names = connectTo((*f)->socket(), "")->listImageNames();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(),
            "rpc error: code = FailedPrecondition desc = namespace is required: failed precondition");
  // Without the CRI plugin there is no CRI image service.
  auto tags = connectTo((*f)->socket(), "k8s.io")->criImageTags();
  ASSERT_FALSE(tags);
  EXPECT_THAT(tags.error().message(), StartsWith("rpc error: code = Unimplemented desc = "));
}

TEST(ContainerdClient, PullsThroughTheCriImageService) {
  auto f = ContainerdFixture::start({.cri = true, .registry = true});
  ASSERT_TRUE(f) << f.error().message();
  std::string ref = std::string(ContainerdFixture::kRegistry) + "/sablewire/engineering/velmora/hello:1.0";
  ASSERT_TRUE((*f)->pushToRegistry("sablewire/engineering/velmora/hello:1.0"));

  auto client = connectTo((*f)->socket(), "k8s.io");
  ASSERT_TRUE(client);
  auto pulled = client->pullImage(ref);
  ASSERT_TRUE(pulled) << pulled.error().message();

  auto tags = client->criImageTags();
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(*tags, std::vector<std::string>{ref});
  // The pull lands in the k8s.io image store, where the image check looks.
  auto names = client->listImageNames();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(*names, ::testing::Contains(ref));
  auto ctr = (*f)->ctr("k8s.io", {"images", "ls", "-q"});
  ASSERT_TRUE(ctr) << ctr.error().message();
  EXPECT_EQ(*names, lines(*ctr));

  // A reference nobody serves: containerd's reason, naming the image.
  std::string missing = std::string(ContainerdFixture::kRegistry) + "/sablewire/none:1";
  auto failed = client->pullImage(missing);
  ASSERT_FALSE(failed);
  EXPECT_THAT(
      failed.error().message(),
      StartsWith("rpc error: code = NotFound desc = failed to pull and unpack image \"" + missing + "\""));
}

// A Unix socket that accepts connections (the kernel queues them) but whose owner never answers.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path, int backlog) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~SilentSocket() {
    stop_ = true;
    if (acceptor_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      acceptor_.join();
    }
    ::close(fd_);
  }
  // Accepts and at once closes every connection: the peer goes away before any handshake.
  void hangUpOnEveryone() {
    acceptor_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

TEST(ContainerdClient, ConnectionFailsWithinItsLimitNamingTheSocket) {
  std::string dir = makeTempDir("containerd-sockets");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(const std::string& path)> setUp;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) { return nullptr; }, "no such file or directory"},
      {"regular-file",
       [](const std::string& p) {
         writeText(p, "");
         return nullptr;
       },
       "connection refused"},
      {"silent", [](const std::string& p) { return std::make_shared<SilentSocket>(p, 16); },
       "no answer within 300 ms"},
      {"queue-full",
       [](const std::string& p) {
         auto s = std::make_shared<SilentSocket>(p, 0);
         // Fill the one-entry accept queue, so even the kernel no longer takes connections.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
         ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
         return std::shared_ptr<void>(s.get(), [s, fd](void*) { ::close(fd); });
       },
       "no answer within 300 ms"},
      {"hangs-up",
       [](const std::string& p) {
         auto s = std::make_shared<SilentSocket>(p, 16);
         s->hangUpOnEveryone();
         return s;
       },
       "no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".sock";
    auto keep = c.setUp(path);
    auto client = containerd::Client::connect(path, "k8s.io", 300ms);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "connection error: dial unix " + path + ": " + c.why);
  }
}

}  // namespace
}  // namespace sw::e2e
