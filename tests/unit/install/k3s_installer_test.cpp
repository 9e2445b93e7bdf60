/*
 * Exercises the k3s installer against a host made up in memory: the fixture swaps the process-wide
 * file system, command runner, clock and image store opener for fakes, then builds an installer
 * from fixed Kubernetes settings. A test arranges files, scripted command results and the list of
 * loaded images, calls one installer step, and checks the recorded command lines, the written
 * files, the captured log or the error text. Scripted results are consumed in the order commands
 * run, so a test must know which steps run a command and which fail before one. The two table
 * tests for node status and the kubelet root directory call free functions and need no fixture.
 */
#include "install/k3s_installer.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/filesystem.h"
#include "base/log.h"
#include "host/interface_addr.h"
#include "install/image_lists.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedClock;
using testtools::ScopedEnv;
using testtools::ScopedFs;
using testtools::ScopedRunner;

// Answers each command from a queue of scripted results (default: success with no output).
class ScriptedRunner : public CommandRunner {
 public:
  struct Answer {
    int exit = 0;
    std::string out, err;
  };
  // The command is recorded before a result is chosen, so a command that is scripted to fail still
  // shows up in `calls`. One result is taken from the front of the queue per call; once the queue
  // is empty, later commands succeed silently.
  CommandOutput run(const Command& cmd) override {
    std::string line = cmd.program;
    for (const auto& a : cmd.args) line += " " + a;
    calls.push_back(line);
    commands.push_back(cmd);
    Answer a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    CommandOutput o;
    o.out = a.out;
    o.err = a.err;
    // With combined output the error text follows the normal output in `out`, which is not how a
    // real process would interleave them but keeps expected strings fixed: "installing\n" and "no
    // space left\n" become "installing\nno space left\n".
    if (cmd.combineOutput) o.out += a.err;
    o.exitCode = a.exit;
    // A non-zero exit also sets the status, and its wording is part of what tests compare: exit 1
    // gives "exit status 1", which the installer's messages then embed.
    if (a.exit != 0) o.status = fail(fmt::format("exit status {}", a.exit));
    return o;
  }
  std::deque<Answer> answers;
  std::vector<std::string> calls;
  std::vector<Command> commands;
};

// An image store with a fixed list. It takes its own copy of the names, so changing the fixture's
// `loaded` affects only stores opened afterwards.
class FakeStore : public ImageStore {
 public:
  explicit FakeStore(std::vector<std::string> names) : names_(std::move(names)) {}
  Result<std::vector<std::string>> listImages() override { return names_; }

 private:
  std::vector<std::string> names_;
};

class OneInterface : public InterfaceAddressSource {
 public:
  Status lookup(const std::string& name) override {
    return name == "eth1" ? Status{} : fail("route ip+net: no such network interface");
  }
  Result<std::vector<IPBytes>> addresses(const std::string&) override {
    return std::vector<IPBytes>{{10, 1, 2, 3}};
  }
};

// Base for the installer tests. `loaded`, `containerdUp` and `answers` may be changed at any point
// in a test, because the fakes read them when called and not when they are set up.
class K3SInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put("/etc/os-release", "ID=debian\nVERSION_ID=12\n");
    put("/etc/machine-id", "m1\n");
    Kubernetes k;
    k.Install = true;
    k.Distro = "k3s";
    k.Runtime = "containerd";
    k.BinDir = "/usr/local/bin";
    k.DataDir = "/var/lib/rancher/k3s";
    k.ClusterCIDR = "10.42.0.0/16";
    k.ServiceCIDR = "10.43.0.0/16";
    // Order matters: the config file test expects these two arguments under kubelet-arg in this
    // same sequence.
    k.KubeletArgs = {"max-pods=250", "eviction-hard=memory.available<100Mi"};
    k.RegistryConfig.ReleaseChannel = "release";
    inst = newK3SInstaller("sensor", "", "", "", k);
    // The opener is process-wide, so the previous one is kept for TearDown. The lambda captures
    // the fixture and counts each attempt to open, failed ones included, which lets a test prove
    // that the store was never touched.
    old = setImageStoreOpener([this]() -> Result<std::unique_ptr<ImageStore>> {
      ++opens;
      if (!containerdUp) return fail("connection error: dial unix /run/k3s/containerd/containerd.sock");
      return std::unique_ptr<ImageStore>(new FakeStore(loaded));
    });
  }
  void TearDown() override { setImageStoreOpener(old); }
  Kubernetes& kube() { return inst->KubeInstallConfig->Kubernetes; }
  // The assertions return from this helper only, not from the calling test; a failed write is
  // reported, but the test body goes on.
  void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(mem.mkdirAll(dirName(path), 0755));
    ASSERT_TRUE(mem.writeFile(path, text, 0644));
  }
  // The presence of this file makes the installer treat the host as an appliance. Nothing removes
  // it again within a test, so appliance checks have to come after the ordinary ones.
  void applianceHost() { put("/etc/oskava-deployment-branch", "testing\n"); }

  // Each fake is declared before the scope object that holds a pointer to it. Members are
  // destroyed in reverse, so the scope ends while its fake still exists; swapping a pair would
  // leave a dangling pointer.
  MemoryFileSystem mem;
  ScopedFs scopeFs{&mem};
  ScriptedRunner run;
  ScopedRunner scopeRun{&run};
  FakeClock clk;
  ScopedClock scopeClock{&clk};
  std::shared_ptr<K3SInstaller> inst;
  ImageStoreOpener old;
  std::vector<std::string> loaded;
  bool containerdUp = true;
  int opens = 0;
};

// Compares the whole file text, so a moved key, an extra key or an empty value fails the test. The
// node addresses appear only when a management interface is named and the host is not an
// appliance.
TEST_F(K3SInstallerTest, ConfigFileKeysInOrderWithoutEmptyValues) {
  OneInterface eth;
  // The interface source is global as well, and is put back by hand at the end of the test because
  // the fixture does not manage it.
  InterfaceAddressSource* prev = setInterfaceSource(&eth);
  struct Case {
    const char* name;
    std::string iface;
    bool appliance;
    std::string want;
  } cases[] = {
      {"no management interface", "", false,
       "kubelet-arg:\n  - max-pods=250\n  - eviction-hard=memory.available<100Mi\ncluster-cidr: "
       "10.42.0.0/16\n"
       "service-cidr: 10.43.0.0/16\ndisable:\n  - traefik\nsecrets-encryption: true\n"
       "data-dir: /var/lib/rancher/k3s\n"},
      {"management interface", "eth1", false,
       "kubelet-arg:\n  - max-pods=250\n  - eviction-hard=memory.available<100Mi\ncluster-cidr: "
       "10.42.0.0/16\n"
       "service-cidr: 10.43.0.0/16\ndisable:\n  - traefik\nnode-ip: 10.1.2.3\nnode-external-ip: 10.1.2.3\n"
       "secrets-encryption: true\ndata-dir: /var/lib/rancher/k3s\n"},
      {"appliance ignores the interface", "eth1", true,
       "kubelet-arg:\n  - max-pods=250\n  - eviction-hard=memory.available<100Mi\ncluster-cidr: "
       "10.42.0.0/16\n"
       "service-cidr: 10.43.0.0/16\ndisable:\n  - traefik\nsecrets-encryption: true\n"
       "data-dir: /var/lib/rancher/k3s\n"},
  };
  // The cases share one installer and one file system. The appliance case has to stay last, since
  // its marker file would change the outcome of any case after it.
  for (const auto& c : cases) {
    if (c.appliance) applianceHost();
    kube().ManagementInterface.Name = c.iface;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(inst->writeConfig()) << c.name;
    std::string err = ::testing::internal::GetCapturedStderr();
    // Comparing the full text after each case also shows that the file is rewritten and not
    // appended to: the third case must lose the node-ip lines that the second one wrote.
    EXPECT_EQ(*fs().readFile(kK3SConfigPath), c.want) << c.name;
    EXPECT_EQ(mem.modeOf(kK3SConfigPath), 0700u);
    EXPECT_EQ(err.find("dorvan detected, not setting nodeip and nodexternalip") != std::string::npos,
              c.appliance)
        << c.name;
    // The address goes into the written file only. If writeConfig stored it in Config, the address
    // found for eth1 could leak into the later appliance case.
    EXPECT_TRUE(inst->Config.NodeIP.empty()) << "the installer's own record stays as it was";
  }
  setInterfaceSource(prev);
}

// The script gets a built list, not the caller's environment: HOME and K3S_TOKEN are set here and
// must be absent from the result. The comparison is on the ordered vector, so the position of an
// entry counts too.
TEST_F(K3SInstallerTest, InstallScriptSeesOnlyItsOwnEnvironment) {
  ScopedEnv path("PATH", "/usr/sbin:/usr/bin");
  ScopedEnv home("HOME", "/root");
  ScopedEnv token("K3S_TOKEN", "leak");
  std::vector<std::string> want = {
      "INSTALL_K3S_SELINUX_WARN=true",      "INSTALL_K3S_SKIP_DOWNLOAD=true",
      "INSTALL_K3S_SKIP_SELINUX_RPM=true",  "INSTALL_K3S_SKIP_START=true",
      "INSTALL_K3S_BIN_DIR=/usr/local/bin", "PATH=/usr/local/bin:/usr/sbin:/usr/bin"};
  EXPECT_EQ(inst->installEnvironment(), want);
  // An unset, empty or relative PATH never lets the root-run script find programs in the working directory.
  struct Case {
    // No value means the variable is unset, which is a different input from an empty string though
    // both fall back to the system path.
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {std::nullopt, "PATH=/usr/local/bin:" + std::string(kSystemPath)},
      {"", "PATH=/usr/local/bin:" + std::string(kSystemPath)},
      {"::.:bin:/usr/bin:", "PATH=/usr/local/bin:/usr/bin"},
  };
  // In the last case the entries are "", "", ".", "bin", "/usr/bin" and "". Only the absolute
  // /usr/bin survives, placed after the binary directory. PATH is read with back(), which holds
  // only while the host is not an appliance.
  for (const auto& c : cases) {
    ScopedEnv p("PATH", c.path);
    EXPECT_EQ(inst->installEnvironment().back(), c.want) << c.path.value_or("(unset)");
  }
  applianceHost();
  // On an appliance one more entry follows PATH. The rest equals the first list, which also relies
  // on the loop's PATH values having been undone.
  want.push_back("INSTALL_K3S_SKIP_ENABLE=true");
  EXPECT_EQ(inst->installEnvironment(), want);
}

// The error joins the step's own prefix, the exit status and the combined output. The single
// recorded call shows that start() runs nothing further once the script has failed.
TEST_F(K3SInstallerTest, FailedInstallScriptCarriesItsOutput) {
  run.answers = {{1, "installing\n", "no space left\n"}};
  auto st = inst->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not install k3s: exit status 1: installing\nno space left\n");
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0], "/usr/local/bin/k3s.sh");
}

// The check reads the STATUS column of the node rows and splits off what follows a comma. One
// ready row is enough: with a NotReady and b Ready the answer is true. An empty text, a lone
// header or a "No resources found" message gives false.
TEST(NodeTableTest, OnlyAStatusOfExactlyReadyCounts) {
  struct Case {
    const char* table;
    bool ready;
  } cases[] = {
      {"NAME     STATUS   ROLES                  AGE   VERSION\n"
       "sensor   Ready    control-plane,master   5m    v1.23.14+k3s1\n",
       true},
      {"NAME     STATUS     ROLES                  AGE   VERSION\n"
       "sensor   NotReady   control-plane,master   5m    v1.23.14+k3s1\n",
       false},
      {"No resources found\n", false},
      {"", false},
      {"NAME     STATUS   ROLES   AGE   VERSION\n", false},
      {"NAME     STATUS                     ROLES    AGE   VERSION\n"
       "a        NotReady                   <none>   1m    v1.23.14+k3s1\n"
       "b        Ready                      <none>   1m    v1.23.14+k3s1\n",
       true},
      // A cordoned node is still Ready; kubectl adds the scheduling state after a comma.
      {"NAME     STATUS                     ROLES    AGE   VERSION\n"
       "sensor   Ready,SchedulingDisabled   master   1m    v1.23.14+k3s1\n",
       true},
      {"NAME     STATUS                        ROLES    AGE   VERSION\n"
       "sensor   NotReady,SchedulingDisabled   master   1m    v1.23.14+k3s1\n",
       false},
      {"NAME     STATUS    ROLES    AGE   VERSION\nsensor   Unknown   master   1m    v1\n", false},
      // A node called Ready is not a ready node.
      {"NAME     STATUS     ROLES    AGE   VERSION\nReady    NotReady   <none>   1m    v1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeTableShowsReady(c.table), c.ready) << c.table;
}

// The kill-all and uninstall scripts clean the kubelet's own root: the last root-dir entry, with or
// without dashes, else the kubelet's default; a value the scripts could not hold safely is refused.
TEST(KubeletRootDirTest, LastRootDirArgumentElseTheDefault) {
  // Refused values show the rule: the path must be absolute, already in clean form, more than one
  // level deep and free of spaces and shell characters. So /data/kubelet passes, while /data,
  // /data/kubelet/ and /data/../etc do not.
  struct Case {
    std::vector<std::string> args;
    std::string root;  // empty: refused
  } cases[] = {
      {{}, "/var/lib/kubelet"},
      {{"eviction-hard=imagefs.available<1%"}, "/var/lib/kubelet"},
      {{"root-dir=/data/kubelet"}, "/data/kubelet"},
      {{"--root-dir=/data/kubelet"}, "/data/kubelet"},
      {{"root-dir=/a/kubelet", "max-pods=10", "root-dir=/b/kubelet"}, "/b/kubelet"},
      {{"root-dirx=/a/kubelet"}, "/var/lib/kubelet"},
      {{"root-dir=relative/kubelet"}, ""},
      {{"root-dir=/"}, ""},
      {{"root-dir=/data"}, ""},
      {{"root-dir=/data/../etc"}, ""},
      {{"root-dir=/data/kubelet/"}, ""},
      {{"root-dir=/data/kube let"}, ""},
      {{"root-dir=/data/$(reboot)"}, ""},
  };
  for (const auto& c : cases) {
    auto root = kubeletRootDir(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args.back();
    if (c.root.empty()) {
      ASSERT_FALSE(root) << shown;
      // The message has to name the setting, so that whoever reads the refusal knows which kubelet
      // argument to change.
      EXPECT_NE(root.error().message().find("root-dir"), std::string::npos) << root.error().message();
    } else {
      ASSERT_TRUE(root) << shown << ": " << root.error().message();
      EXPECT_EQ(*root, c.root) << shown;
    }
  }
}

// Readiness is checked in stages, and a failing stage ends the attempt: first the kubeconfig file,
// then the node's status through kubectl, then the containerd socket. Four attempts move the host
// forward one stage at a time.
TEST_F(K3SInstallerTest, ReadinessWaitsForKubeconfigNodeAndContainerd) {
  std::string notReady = "NAME STATUS ROLES AGE VERSION\nsensor NotReady master 1s v1.23.14+k3s1\n";
  std::string ready = "NAME STATUS ROLES AGE VERSION\nsensor Ready master 9s v1.23.14+k3s1\n";
  // Attempt 1: no kubeconfig. Then the node turns Ready, then containerd answers.
  run.answers = {{0, notReady, ""}, {0, ready, ""}, {0, ready, ""}};
  int attempt = 0;
  ::testing::internal::CaptureStderr();
  log::setLevel(log::Level::Debug);
  auto check = [&] {
    ++attempt;
    if (attempt == 2) put(kK3SKubeconfig, "apiVersion: v1\n");
    // Containerd refuses connections up to and including attempt 3, so that attempt gets past the
    // ready node and fails on the socket; attempt 4 finds all three in place.
    containerdUp = attempt >= 4;
    return inst->readinessAttempt();
  };
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) {
    auto st = check();
    errors.push_back(st ? "ok" : st.error().message());
  }
  log::setLevel(log::Level::Info);
  ::testing::internal::GetCapturedStderr();
  // Only the start is compared, as the rest is the file system's own error text.
  EXPECT_EQ(errors[0].rfind("/etc/rancher/k3s/k3s.yaml does not exist: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "node not ready");
  EXPECT_EQ(errors[2],
            "waiting for /run/k3s/containerd/containerd.sock: connection error: dial unix "
            "/run/k3s/containerd/containerd.sock");
  EXPECT_EQ(errors[3], "ok");
  EXPECT_EQ(run.calls.front(), "/usr/local/bin/k3s kubectl get nodes");
}

// With no kubeconfig, all 120 attempts fail. The wait falls between attempts and not after the
// last, so the fake clock sleeps 119 times 5 seconds, 595 in total, without real delay.
TEST_F(K3SInstallerTest, ReadinessGivesUpAfterItsBudget) {
  auto st = inst->isReady();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("could not start k3s: All attempts fail:\n#1: ", 0), 0u);
  EXPECT_NE(st.error().message().find("\n#120: "), std::string::npos);
  EXPECT_EQ(clk.slept(), std::chrono::seconds(5 * 119));
  // When k3s is not ours to install there is nothing to wait for: the same host, still without a
  // kubeconfig, now counts as ready.
  kube().Install = false;
  EXPECT_TRUE(inst->isReady());
}

// A failed tag command must not stop the installation: the call still reports success and the
// command's exit status and output go to the log as a warning.
TEST_F(K3SInstallerTest, BusyboxTagFailureOnlyWarns) {
  run.answers = {{1, "", "ctr: image not found\n"}};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(inst->tagBusyBoxImage());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN  exit status 1: ctr: image not found"), std::string::npos) << err;
  EXPECT_EQ(run.calls.at(0),
            "/usr/local/bin/k3s ctr images tag docker.io/rancher/mirrored-library-busybox:1.34.1 "
            "rancher/mirrored-library-busybox:1.34.1");
}

// Image provisioning over the required list.
class ImageWalkTest : public K3SInstallerTest {
 protected:
  // Builds the expected list from the k3s and sablewire manifests through the same parser, so the
  // tests follow the manifests when images change.
  std::vector<std::string> required() {
    std::vector<std::string> all = GetManifestImages("k3s");
    for (auto& r : GetManifestImages("sablewire")) all.push_back(r);
    return parseImageList(all);
  }
};

TEST_F(ImageWalkTest, AllLoadedNeedsNoPull) {
  loaded = {"sha256:abc"};
  // Every required name is offered wrapped in single quotes; the walk has to strip them before
  // comparing, or it would pull everything again.
  for (const auto& r : required()) loaded.push_back("'" + r + "'");  // quoted names still count
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(inst->images().loadImages());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run.calls.empty());
  EXPECT_NE(err.find("images are loaded"), std::string::npos);
}

// With PullImages set, images already in the store are pulled all the same, one command for each
// required entry, and the store is opened once.
TEST_F(ImageWalkTest, PullImagesPullsEveryImageOnce) {
  kube().PullImages = true;
  loaded = required();
  ASSERT_TRUE(inst->images().loadImages());
  ASSERT_EQ(run.calls.size(), required().size());
  EXPECT_EQ(run.calls[0],
            "/usr/local/bin/k3s crictl --debug --config=/var/lib/rancher/k3s/agent/etc/crictl.yaml "
            "pull " +
                required()[0]);
  EXPECT_EQ(opens, 1);
}

// Entries 1, 3 and 5 are missing. The first attempt fails on entry 1 and stops there; the second
// finds the answer queue empty, so its pulls succeed, and it runs exactly three, ending with entry
// 5.
TEST_F(ImageWalkTest, OnlyMissingImagesArePulledAndAFailedPullEndsTheAttempt) {
  auto req = required();
  loaded.clear();
  for (size_t i = 0; i < req.size(); ++i) {
    if (i != 1 && i != 3 && i != 5) loaded.push_back(req[i]);
  }
  loaded.push_back("sha256:" + req[5]);  // a sha256 name alone does not count
  run.answers = {{1, "", "pull access denied\n"}};
  auto st = inst->images().loadImagesAttempt(req, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "problem running crictl: exit status 1: pull access denied\n");
  ASSERT_EQ(run.calls.size(), 1u) << "later images wait for the next attempt";
  EXPECT_NE(run.calls[0].find(req[1]), std::string::npos);
  // Clearing the record makes the next count cover the second attempt alone.
  run.calls.clear();
  ASSERT_TRUE(inst->images().loadImagesAttempt(req, true));
  ASSERT_EQ(run.calls.size(), 3u);
  EXPECT_NE(run.calls[2].find(req[5]), std::string::npos);
}

// The store is empty for three openings and complete on the fourth. Each failed attempt uses one
// scripted pull failure and is followed by a 3 second wait, which gives the 9 seconds on the fake
// clock.
TEST_F(ImageWalkTest, RetriesUntilTheArchivesArriveOnTheTestClock) {
  put("/var/lib/rancher/k3s/agent/images/images.tar.zst", "x");
  int calls = 0;
  // Replaces the fixture's opener, so `opens` and `loaded` play no part here. The lambda refers to
  // local variables and is valid only inside this test; TearDown puts the original opener back.
  setImageStoreOpener([&]() -> Result<std::unique_ptr<ImageStore>> {
    if (++calls < 4) return std::unique_ptr<ImageStore>(new FakeStore({}));
    return std::unique_ptr<ImageStore>(new FakeStore(required()));
  });
  for (int i = 0; i < 3; ++i) run.answers.push_back({1, "", "not found\n"});
  log::setLevel(log::Level::Trace);
  ::testing::internal::CaptureStderr();
  auto st = inst->images().loadImages();
  std::string err = ::testing::internal::GetCapturedStderr();
  log::setLevel(log::Level::Info);
  ASSERT_TRUE(st);
  EXPECT_EQ(clk.slept(), std::chrono::seconds(9));
  EXPECT_NE(err.find("found offline archive: images.tar.zst"), std::string::npos);
  EXPECT_NE(err.find("could not pull image, waiting for image to be loaded from images dir"),
            std::string::npos);
  EXPECT_NE(err.find("#2: problem running crictl"), std::string::npos);
}

// The archive with the architecture in its name does not make the images directory count as
// filled. The match is exact: the similar name without "-amd64" does count as an offline archive.
TEST_F(ImageWalkTest, OwnArchiveDoesNotCountAsOffline) {
  put("/var/lib/rancher/k3s/agent/images/k3s-airgap-images-amd64.tar.zst", "x");
  EXPECT_TRUE(inst->images().imagesDirEmpty());
  put("/var/lib/rancher/k3s/agent/images/k3s-airgap-images.tar.zst", "x");
  EXPECT_FALSE(inst->images().imagesDirEmpty());
}

TEST_F(ImageWalkTest, K3dClusterSkipsTheImages) {
  ScopedEnv kc("KUBECONFIG", "/home/dev/.config/k3d/kubeconfig-sensor.yaml");
  // Any attempt to open the store would now fail, so success together with zero openings shows
  // that the walk is skipped before it looks at containerd.
  containerdUp = false;
  EXPECT_TRUE(inst->images().loadImages());
  EXPECT_EQ(opens, 0);
}

// With Install off, bootstrapping writes no config and no k3s executable. All images are reported
// as loaded, so no pull is recorded and the busybox tag is the only command left.
TEST_F(K3SInstallerTest, UnmanagedK3sOnlyLinksLoadsAndTags) {
  kube().Install = false;
  loaded = GetManifestImages("");
  put("/opt/sablewire/images.tar.zst", "a");
  // Links act on the host; here the archive path is empty so no link is made.
  ASSERT_TRUE(inst->BootstrapSystem(""));
  EXPECT_FALSE(fs().exists(kK3SConfigPath));
  EXPECT_FALSE(fs().exists("/usr/local/bin/k3s"));
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].rfind("/usr/local/bin/k3s ctr images tag", 0), 0u);
}

}  // namespace
}  // namespace sw
