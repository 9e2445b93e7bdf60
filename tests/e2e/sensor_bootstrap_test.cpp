// `sensor bootstrap` on a sandboxed host: K3s installed from the tool's own payloads (the development
// stand-in, with Debian's real containerd), images loaded from the offline archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fixtures/registry_fixture.h"
#include "harness/sandbox.h"
#include "install/image_lists.h"
#include "install/registry.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

const std::string kArchives = SW_IMAGE_ARCHIVE_DIR;

// ---- one bootstrap on a sandboxed host, described by what differs between the cases

struct Host {
  std::string settings;
  bool archives = true;  // /opt/sablewire/images.tar.zst and k3s-airgap-images.tar.zst in place
  std::string before;    // shell lines run before the tool
  std::string toolFlags = "-v";
  std::string after;   // shell lines run after the tool (its standard error is in /run/tool.err)
  std::string path;    // PATH of the tool; empty: the stand-in service commands first
  std::string stopAt;  // when set, the tool is stopped once its log shows this text (60 s at most)
  std::string prefix;  // put before the tool's path, such as "timeout 60 "
  Sandbox sb;          // a registry's network, files, removals; its own network otherwise
};

// The tool's standard error goes to /run/tool.err, so that commands beside it can follow its progress,
// and is handed back as the run's standard error at the end.
RunResult bootstrapOn(Host h) {
  std::string path =
      h.path.empty() ? "'" + sourceDir() + "/standin/host/bin':/usr/sbin:/usr/bin:/sbin:/bin" : h.path;
  h.sb.files["/etc/sablewire/sablewirectl.yaml"] = {h.settings, 0600};
  std::string script = "set -e\nip link set lo up\nexport PATH=" + path + "\nmkdir -p /opt/sablewire\n";
  if (h.archives) {
    script += "cp '" + kArchives + "/images.tar.zst' '" + kArchives +
              "/k3s-airgap-images.tar.zst' /opt/sablewire/\n";
  }
  std::string tool = h.prefix + "'" + toolPath() + "' " + h.toolFlags + " sensor bootstrap 2>/run/tool.err";
  if (h.stopAt.empty()) {
    script += h.before + "status=0; " + tool + " || status=$?\n";
  } else {
    script += h.before + tool + " &\ntool=$!\nfor i in $(seq 600); do grep -q -F '" + h.stopAt +
              "' /run/tool.err && break; sleep 0.1; done\nkill $tool; status=0; wait $tool || status=$?\n";
  }
  script += "echo \"bootstrap exited $status\"\n" + h.after + "\ncat /run/tool.err >&2\n";
  // Its own PID namespace: the K3s server the service stand-in starts ends with it. Its own network
  // (containerd binds 127.0.0.1:10010) unless it joins a registry's.
  std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc"};
  if (h.sb.netns.empty()) argv.push_back("--net");
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
  return runInSandbox(argv, h.sb);
}

const char* kSettings =
    "sensor:\n"
    "  api:\n    password: e2e-api-pass\n"
    "  kubernetes:\n    distro: k3s\n    install: true\n    node_name: sensor-e2e\n";

TEST(SensorBootstrapTest, K3sFromOwnPayloadsWithImagesFromTheArchives) {
  RunResult r = bootstrapOn(
      {.settings = kSettings,
       .after =
           "echo '--- config'; cat /etc/rancher/k3s/config.yaml; stat -c %a /etc/rancher/k3s/config.yaml\n"
           "echo '--- links'; readlink /var/lib/rancher/k3s/agent/images/images.tar.zst "
           "/var/lib/rancher/k3s/agent/images/k3s-airgap-images.tar.zst\n"
           "echo '--- nodes'; /usr/local/bin/k3s kubectl get nodes | awk '{print $1, $2}'\n"
           "echo '--- registries'; stat -c %a /etc/rancher/k3s/registries.yaml\n"
           "echo '--- again'; '" +
           toolPath() + "' sensor bootstrap 2>&1 | grep -c 'images are loaded'\n"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("bootstrap exited 0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("-a/--archive not set, using image archive found at default location, "
                       "/opt/sablewire/images.tar.zst"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("images are loaded"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bootstrap complete"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("installing the development stand-in for k3s"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pulling image"), std::string::npos) << "every image came from the archives";
  EXPECT_NE(r.out.find("--- config\nkubelet-arg:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("secrets-encryption: true\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node-name: sensor-e2e\n700\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("--- links\n/opt/sablewire/images.tar.zst\n/opt/sablewire/k3s-airgap-images.tar.zst\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--- nodes\nNAME STATUS\nsensor-e2e Ready\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- registries\n600\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- again\n1\n"), std::string::npos) << "a second bootstrap on an installed host\n"
                                                             << r.out;
}

TEST(SensorBootstrapTest, FailureIsReportedOnStandardOutput) {
  // A bin directory that is a file: nothing can be installed there.
  std::string settings = std::string(kSettings) + "    bin_dir: /opt/sablewire/not-a-dir\n";
  RunResult r = bootstrapOn({.settings = settings, .before = "touch /opt/sablewire/not-a-dir\n"});
  EXPECT_NE(r.out.find("bootstrap exited 1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("/opt/sablewire/not-a-dir"), std::string::npos) << r.out;
}

// A service that never becomes ready (RKE2's static pods without their images) ends the bootstrap with
// the readiness error once the ten-minute budget is spent (on a clock 200 times as fast), instead of
// leaving it waiting in a service start that has no limit.
TEST(SensorBootstrapTest, ServiceThatNeverBecomesReadyEndsWithTheReadinessError) {
  struct Case {
    const char* distro;
    std::string error;
  } cases[] = {
      {"k3s", "could not start k3s: All attempts fail:\n#1: /etc/rancher/k3s/k3s.yaml does not exist: "},
      {"rke2", "could not start rke2: All attempts fail:\n#1: /etc/rancher/rke2/rke2.yaml does not exist: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distro);
    std::string settings = kSettings;
    settings.replace(settings.find("distro: k3s"), std::string("distro: k3s").size(),
                     std::string("distro: ") + c.distro);
    Host h{.settings = settings,
           .after = "echo '--- calls'; cat /tmp/standin.log 2>/dev/null | grep -E 'start|stop'\n",
           .prefix = "timeout 90 "};
    h.sb.env = {"SW_STANDIN_WITHHOLD_READY=1", "SABLEWIRECTL_TEST_TIME_SCALE=200"};
    RunResult r = bootstrapOn(h);
    EXPECT_NE(r.out.find("bootstrap exited 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("\n#120: "), std::string::npos) << "the whole budget\n" << r.err;
  }
}

// An archive that K3s would not import (a window over its 32 MiB decoder limit, a stream cut short, a
// checksum file that disagrees) ends the bootstrap before anything is written or linked, naming the file.
TEST(SensorBootstrapTest, ArchiveTheImportWouldRejectIsRefusedBeforeTheHostChanges) {
  const std::string archive = "/opt/sablewire/images.tar.zst";
  const std::string source = "'" + kArchives + "/images.tar.zst'";
  struct Case {
    const char* name;
    std::string make;  // shell lines that replace the archive
    std::string error;
  } cases[] = {
      {"window", "zstd -dc " + source + " | zstd -q --long=27 -c > " + archive + "\n",
       "image archive " + archive +
           " needs a zstd window of 128 MiB (frame at byte 0); K3s and RKE2 import "
           "archives with a window of at most 32 MiB only"},
      {"truncated", "head -c -7 " + source + " > " + archive + "\n",
       "image archive " + archive + " is truncated: its zstd stream ends inside a frame"},
      {"checksum", "printf '%064d  images.tar.zst\\n' 0 > " + archive + ".sha256\n",
       "image archive " + archive + " does not match " + archive + ".sha256: its SHA-256 is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        bootstrapOn({.settings = kSettings,
                     .before = c.make,
                     .after = "echo '--- host'; ls /etc/rancher/k3s /var/lib/rancher/k3s/agent/images "
                              "/usr/local/bin 2>&1 | grep -v '^$'\n"});
    EXPECT_NE(r.out.find("bootstrap exited 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("--- host\nls: cannot access '/etc/rancher/k3s': No such file or directory\n"
                         "ls: cannot access '/var/lib/rancher/k3s/agent/images': No such file or directory\n"
                         "/usr/local/bin:\n"),
              std::string::npos)
        << r.out;
  }
}

// Samples every process's argument list every 50 ms while the tool runs, keeping the arguments that
// hold the needle in /run/needle (a piece of a password) and those of crictl runs (which shows the
// sampler saw the pulls). The needle comes as a file of the host: in a script or in grep's own
// arguments it would be seen.
const char* kWatchArguments =
    "(cat /run/needle; echo; echo crictl.yaml) >/run/watched\n"
    "( while :; do cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' '\\n' | "
    "grep -a -F -f /run/watched >>/run/argv.seen || true; sleep 0.05; done ) &\nwatcher=$!\n";
// Prints "--- argv", the count of crictl arguments seen, then the count of needles seen.
std::string stopWatching() {
  return "kill $watcher\necho '--- argv'; grep -c -F crictl.yaml /run/argv.seen || true\n"
         "grep -c -F -f /run/needle /run/argv.seen || true\n";
}
// The count of needles in the K3s server's log (containerd's included).
const char* kNeedleInServerLog = "grep -c -F -f /run/needle /run/sw-standin/k3s.log || true\n";

std::string yamlText(const std::string& s) { return nlohmann::json(s).dump(); }  // a double-quoted scalar

std::string registrySettings(const std::string& registry, const std::string& user,
                             const std::string& password, const std::string& extra) {
  return "sensor:\n"
         "  api:\n    password: e2e-api-pass\n"
         "  bootstrap:\n    credentials:\n"
         "      container_registry: " +
         registry + "\n      registry_username: " + user +
         "\n      registry_password: " + yamlText(password) +
         "\n  kubernetes:\n    distro: k3s\n    install: true\n    node_name: sensor-e2e\n" + extra;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a K3s bootstrap must find in containerd: the K3s and the Sensor lists.
std::vector<std::string> requiredImages() {
  std::vector<std::string> refs = GetManifestImages("k3s");
  for (auto& r : GetManifestImages("sablewire")) refs.push_back(r);
  return refs;
}

const char* kListImages =
    "echo '--- images'; /usr/local/bin/k3s ctr images ls -q | grep -v '^sha256:' | sort\n";

// The images listed after "--- images" in the output.
std::set<std::string> listedImages(const std::string& out) {
  std::set<std::string> found;
  bool in = false;
  for (const auto& l : lines(out)) {
    if (l.rfind("--- ", 0) == 0) {
      in = l == "--- images";
      continue;
    }
    if (in && !l.empty()) found.insert(l);
  }
  return found;
}

// ---- pulls through the real registry

// One registry for the pull cases, seeded with every image a K3s bootstrap needs under the paths of
// both registries.yaml layouts; its password holds quotes, a colon and a hash.
class SensorBootstrapPullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = RegistryFixture::start({.seed = requiredImages()});
    if (f) {
      registry_ = std::move(*f);
    } else {
      startError_ = f.error().message();
    }
  }
  static void TearDownTestSuite() { registry_.reset(); }
  void SetUp() override { ASSERT_TRUE(registry_) << startError_; }

  Host onRegistryNetwork(const std::string& settings) {
    Host h;
    h.settings = settings;
    h.archives = false;  // every image has to come from the registry
    registry_->addTo(h.sb);
    return h;
  }

  static std::unique_ptr<RegistryFixture> registry_;
  static std::string startError_;
};
std::unique_ptr<RegistryFixture> SensorBootstrapPullTest::registry_;
std::string SensorBootstrapPullTest::startError_;

TEST_F(SensorBootstrapPullTest, PrivateRegistryLayoutPullsEveryImageWithTheCredentials) {
  const std::string& password = registry_->password();  // pa"ss:wo#rd'1
  const std::string needle = "ss:wo#rd";
  Host h = onRegistryNetwork(
      registrySettings(registry_->endpoint(), registry_->username(), password, "    pull_images: true\n"));
  h.toolFlags = "-vv";
  h.sb.files["/run/needle"] = {needle, 0600};
  h.before = kWatchArguments;
  h.after = stopWatching() + kListImages +
            "echo '--- files'; stat -c '%a %n' /etc/rancher/k3s/registries.yaml\n"
            "ls /var/lib/rancher/k3s/agent/etc/containerd/config.toml.tmpl 2>&1 | grep -c 'No such file'\n"
            "echo '--- server log'\n" +
            kNeedleInServerLog;
  RunResult r = bootstrapOn(h);
  ASSERT_NE(r.out.find("bootstrap exited 0"), std::string::npos) << r.out << r.err;

  std::vector<std::string> required = requiredImages();
  EXPECT_EQ(count(r.err, "pulling image: "), required.size()) << "each image pulled once\n" << r.err;
  EXPECT_EQ(r.err.find("images are loaded"), std::string::npos) << "pulled, not found loaded";
  std::set<std::string> listed = listedImages(r.out);
  for (const auto& ref : required) EXPECT_EQ(listed.count(ref), 1u) << ref << " is not in containerd";
  EXPECT_NE(r.out.find("--- files\n600 /etc/rancher/k3s/registries.yaml\n1\n"), std::string::npos)
      << "the private-registry layout removes the template\n"
      << r.out;

  // Through every crictl process and the trace log, the password never shows.
  EXPECT_NE(r.out.find("--- argv\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--- argv\n0\n"), std::string::npos) << "the sampler saw no crictl\n" << r.out;
  EXPECT_NE(r.out.find("\n0\n--- images"), std::string::npos) << "the password in an argument list\n"
                                                              << r.out;
  EXPECT_NE(r.out.find("--- server log\n0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(needle), std::string::npos) << r.err;
}

TEST_F(SensorBootstrapPullTest, CloudLayoutSendsTheTemplateHeadersOnEveryRequest) {
  const std::string machineID = "6a1e4c2b0d9f4e559b8a2f0c7d1e3a44";
  ASSERT_TRUE(registry_->clearRequests());
  Host h = onRegistryNetwork(
      "sensor:\n  api:\n    password: e2e-api-pass\n  release_channel: testing\n"
      "  kubernetes:\n    distro: k3s\n    install: true\n    node_name: sensor-e2e\n");
  h.sb.files["/etc/machine-id"] = {machineID + "\n", 0444};
  // The recording proxy is slow with blobs: only the K3s images and the three Sensor images missing
  // from the partial archive come through it, which still covers both mirrors and their rewrites.
  h.before = "cp '" + kArchives + "/images-partial.tar.zst' /opt/sablewire/images.tar.zst\n";
  h.after = kListImages;
  std::set<std::string> pulled;  // under the paths the cloud layout rewrites them to
  std::vector<std::string> fromRegistry = GetManifestImages("k3s");
  for (const auto& ref : imageArchiveRefs("images")) {
    std::vector<std::string> partial = imageArchiveRefs("images-partial");
    if (std::find(partial.begin(), partial.end(), ref) == partial.end()) fromRegistry.push_back(ref);
  }
  for (const auto& ref : fromRegistry) {
    std::string name = ref.substr(ref.rfind('/') + 1);
    pulled.insert("kube-sensor/" + (ref.rfind("docker.io/rancher/", 0) == 0 ? "rancher-" + name : name));
  }
  ASSERT_EQ(pulled.size(), 11u);
  RunResult r = bootstrapOn(h);
  ASSERT_NE(r.out.find("bootstrap exited 0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("using registry https://testing-jws." + cloudAPIDomain()), std::string::npos) << r.err;
  std::set<std::string> listed = listedImages(r.out);
  for (const auto& ref : requiredImages()) EXPECT_EQ(listed.count(ref), 1u) << ref << " is not in containerd";

  auto requests = registry_->requests();
  ASSERT_TRUE(requests) << requests.error().message();
  ASSERT_FALSE(requests->empty());
  std::set<std::string> manifests;  // repository path:tag of each manifest asked for by tag
  for (const auto& q : *requests) {
    SCOPED_TRACE(q.method + " " + q.path);
    EXPECT_EQ(q.host, "testing-jws." + cloudAPIDomain());
    // No source fills the signature, so containerd sends it empty; the instance is the machine's.
    EXPECT_TRUE(q.hasHeader("Signature"));
    EXPECT_EQ(q.header("Signature"), "");
    EXPECT_EQ(q.header("Instance-uuid"), machineID);
    EXPECT_FALSE(q.hasHeader("Authorization")) << "the cloud layout carries no credentials";
    std::string path = q.path.substr(0, q.path.find('?'));  // containerd adds ?ns=<registry>
    size_t at = path.find("/manifests/");
    if (at == std::string::npos || path.compare(at + 11, 7, "sha256:") == 0) continue;
    manifests.insert(path.substr(4, at - 4) + ":" + path.substr(at + 11));
  }
  EXPECT_EQ(manifests, pulled) << "every missing image asked for under its rewritten path";
}

TEST_F(SensorBootstrapPullTest, RefusedCredentialsAreNamedInThePullError) {
  const std::string wrong = "not-the:pass#word";
  Host h = onRegistryNetwork(
      registrySettings(registry_->endpoint(), registry_->username(), wrong, "    pull_images: true\n"));
  // The loop would try 600 times, 3 s apart: the first failed attempt is enough.
  h.stopAt = "#0: ";
  RunResult r = bootstrapOn(h);
  EXPECT_EQ(r.out.find("bootstrap exited 0"), std::string::npos) << r.out << r.err;
  size_t at = r.err.find("#0: problem running crictl: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string attempt = r.err.substr(at);  // crictl's standard error runs over several lines
  EXPECT_NE(attempt.find(registry_->host()), std::string::npos) << attempt;
  EXPECT_NE(attempt.find("401 Unauthorized"), std::string::npos) << attempt;
  EXPECT_EQ(r.err.find("pass#word"), std::string::npos) << r.err;
}

// ---- bootstraps without a registry

TEST(SensorBootstrapTest, FailedPullIsRetriedUntilTheArchiveImagesAreImported) {
  // K3s imports the images directory's archives when it starts, and a large archive takes a while:
  // here the archive linked in lacks three Sensor images, which are imported while the loop waits
  // after the first failed pull (there is no registry in this network).
  Host h;
  h.settings = kSettings;
  h.toolFlags = "-vv";
  h.before = "cp '" + kArchives +
             "/images-partial.tar.zst' /opt/sablewire/images.tar.zst\n"
             "( until grep -q 'waiting for image to be loaded from images dir' /run/tool.err 2>/dev/null; do "
             "sleep 0.1; done\n"
             "  zstd -qdc '" +
             kArchives +
             "/images.tar.zst' >/run/rest.tar && /usr/local/bin/k3s ctr images import /run/rest.tar "
             ">/dev/null && echo imported >/run/imported ) &\n";
  h.after = "echo '--- import'; cat /run/imported\n";
  RunResult r = bootstrapOn(h);
  ASSERT_NE(r.out.find("bootstrap exited 0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("--- import\nimported\n"), std::string::npos) << r.out;
  std::vector<std::string> missing = imageArchiveRefs("images");
  for (const auto& ref : imageArchiveRefs("images-partial")) std::erase(missing, ref);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_NE(r.err.find("image not found in containerd: " + missing[0].substr(missing[0].rfind('/') + 1)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("could not pull image, waiting for image to be loaded from images dir: "
                       "problem running crictl: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("#0: problem running crictl: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("images are loaded"), std::string::npos) << r.err;
}

TEST(SensorBootstrapTest, UnmanagedK3sOnlyGetsLinksAndImageChecks) {
  // One host: first an installing bootstrap with a registry password full of YAML and TOML syntax, then
  // the same settings with `install: false`.
  const std::string password = "a\"b'c:d #e\n  f: [g]\\h{{.i}}";
  Sandbox sb;
  sb.privateNetwork = true;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {
      registrySettings(defaultRegistryHost(), "puller", password, ""), 0600};
  sb.files["/run/needle"] = {"#e", 0600};
  SandboxSession host(sb);
  ASSERT_TRUE(host.ok());
  const std::string path =
      "export PATH='" + sourceDir() + "/standin/host/bin':/usr/sbin:/usr/bin:/sbin:/bin\n";
  const std::string tool = "'" + toolPath() + "' -vv sensor bootstrap";
  RunResult first = host.run(
      {"/bin/sh", "-c",
       path + "mkdir -p /opt/sablewire && cp '" + kArchives + "/images.tar.zst' '" + kArchives +
           "/k3s-airgap-images.tar.zst' /opt/sablewire/\n" + kWatchArguments + tool + "\nstatus=$?\n" +
           stopWatching() +
           "stat -c %a /etc/rancher/k3s/registries.yaml\n"
           // containerd's own reading of the configuration the stand-in rendered from registries.yaml
           "containerd --config /var/lib/rancher/k3s/agent/etc/containerd/config.toml config dump | "
           "python3 -c 'import json, sys, tomllib; "
           "print(json.dumps(tomllib.loads(sys.stdin.read())[\"plugins\"][\"io.containerd.grpc.v1.cri\"]"
           "[\"registry\"][\"configs\"]))'\n" +
           std::string(kNeedleInServerLog) + "exit $status"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<std::string> out = lines(first.out);
  ASSERT_EQ(out.size(), 6u) << first.out;
  EXPECT_EQ(out[2], "0") << "the password in an argument list";
  EXPECT_EQ(out[3], "600");
  auto configs = nlohmann::json::parse(out[4], nullptr, false);
  ASSERT_TRUE(configs.is_object()) << out[4];
  nlohmann::json auth =
      configs.value(defaultRegistryHost(), nlohmann::json::object()).value("auth", nlohmann::json());
  EXPECT_EQ(auth.value("username", ""), "puller") << out[4];
  EXPECT_EQ(auth.value("password", ""), password) << "containerd reads the password back as written";
  EXPECT_EQ(out[5], "0") << "the password in the server's log";
  EXPECT_EQ(first.err.find("#e"), std::string::npos) << first.err;

  // Everything the tool manages stays as the first run left it; only the links come back.
  const std::string managed =
      "/etc/rancher/k3s/config.yaml /etc/rancher/k3s/registries.yaml /usr/local/bin/k3s "
      "/usr/local/bin/k3s.sh "
      "/etc/systemd/system/k3s.service";
  RunResult second =
      host.run({"/bin/sh", "-c",
                path +
                    "sed -i 's/install: true/install: false/' /etc/sablewire/sablewirectl.yaml\n"
                    "rm /var/lib/rancher/k3s/agent/images/*\n"
                    "stat -c '%i %Y %n' " +
                    managed + " >/run/before; wc -l </tmp/standin.log >/run/calls\n" + tool +
                    "\nstatus=$?\n"
                    "stat -c '%i %Y %n' " +
                    managed +
                    " | diff /run/before - && echo unchanged\n"
                    "test \"$(wc -l </tmp/standin.log)\" = \"$(cat /run/calls)\" && echo 'no service calls'\n"
                    "readlink /var/lib/rancher/k3s/agent/images/images.tar.zst "
                    "/var/lib/rancher/k3s/agent/images/k3s-airgap-images.tar.zst\n"
                    "exit $status"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            "unchanged\nno service "
            "calls\n/opt/sablewire/images.tar.zst\n/opt/sablewire/k3s-airgap-images.tar.zst\n")
      << second.err;
  EXPECT_NE(second.err.find("install k3s: false"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("images are loaded"), std::string::npos) << second.err;
  for (const char* step :
       {"configured /etc/rancher/k3s/registries.yaml", "installed k3s to", "starting/restarting k3s"}) {
    EXPECT_EQ(second.err.find(step), std::string::npos) << step << "\n" << second.err;
  }
}

// ---- the appliance under Debian's runit

// The appliance: its marker file and instance id, no systemctl and no kubectl of its own, runit's
// runsvdir, runsv and sv, and the k3s service it ships linked into runsvdir's directory, down until
// something brings it up. Its own service commands are small stand-ins that note their calls in
// /run/appliance.log; runit-service-down exits non-zero, so that runsv still sends the TERM. The capture
// card's driver script and lsmod stand in for the hardware; the system logger writes to /run/syslog.
Sandbox applianceHost() {
  Sandbox sb;
  sb.privateNetwork = true;
  sb.standins = false;
  sb.pathFront = {"/run/appliance/bin"};
  sb.remove = {"/usr/bin/systemctl", "/usr/bin/kubectl"};
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {
      std::string(kSettings) + "  management_interface:\n    name: lo\n", 0600};
  sb.files["/etc/oskava-deployment-branch"] = {"testing\n"};
  sb.files["/var/oskava/config/system/uid"] = {"appliance-uid-7\n"};
  sb.files["/opt/oskava/bin/.keep"] = {""};
  sb.files["/var/oskava/config/k3s/enable"] = {"1\n"};
  sb.files["/var/oskava/config/k3s/sensor/enable"] = {"1\n"};
  sb.files["/var/oskava/config/bro/run/iface"] = {"mon0\n"};
  const std::map<std::string, std::string> scripts = {
      {"/run/appliance/bin/runit-service-start", "echo start >>/run/appliance.log\n"},
      {"/run/appliance/bin/runit-service-finish", "echo finish >>/run/appliance.log\n"},
      {"/usr/bin/runit-service-down", "echo down >>/run/appliance.log\nexit 1\n"},
      {"/run/appliance/bin/logger",
       "while IFS= read -r line; do printf '%s: %s\\n' \"$2\" \"$line\" >>/run/syslog; done\n"},
      {"/run/appliance/bin/lsmod", "echo 'Module Size Used by'\ncat /run/modules 2>/dev/null || true\n"},
      {"/opt/napatech3/bin/ntload.sh",
       "echo ntload >>/run/appliance.log\nprintf 'nt3gd 1 0\\nnt3gd_netdev 1 0\\n' >>/run/modules\n"},
      // The installation script's first command: keeps the script's environment.
      {"/run/appliance/bin/id",
       "[ -z \"$INSTALL_K3S_BIN_DIR\" ] || env >/run/k3s-sh.env\nexec /usr/bin/id \"$@\"\n"},
      {"/etc/runit/sv/k3s/run", "exit 1\n"},
      {"/etc/runit/sv/k3s/log/run", "exec logger -t k3s\n"},
  };
  for (const auto& [path, body] : scripts) sb.files[path] = {"#!/bin/sh\n" + body, 0755};
  sb.files["/etc/runit/sv/k3s/down"] = {""};
  for (const char* name : {"images", "k3s-airgap-images"}) {
    std::string file = std::string(name) + ".tar.zst";
    sb.files["/opt/sablewire/" + file] = {readText(kArchives + "/" + file), 0644};
  }
  return sb;
}

// runsvdir on /etc/service, in the sandbox's PID namespace, with the appliance's commands first on its
// PATH; its K3s takes 10 s to report the node Ready, longer than sv waits by default (7 s). Also the
// monitoring link and a kubelet root directory in the default place, with a volume mounted in it.
const char* kStartRunit =
    "set -e\n"
    "ip link add mon0 type veth peer name mon1\n"
    "mkdir -p /var/lib/kubelet/pods/p1/volumes/v\n"
    "echo state >/var/lib/kubelet/kubelet-state\n"
    "mount -t tmpfs kubelet-volume /var/lib/kubelet/pods/p1/volumes/v\n"
    "echo data >/var/lib/kubelet/pods/p1/volumes/v/f\n"
    "rm -f /etc/service\n"
    "mkdir -p /etc/runit/runsvdir/default\n"
    "ln -s /etc/runit/sv/k3s /etc/runit/runsvdir/default/k3s\n"
    "ln -s /etc/runit/runsvdir/default /etc/service\n"
    "env - PATH=/run/appliance/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
    "SW_K3S_STANDIN_NODE_READY_DELAY=10 runsvdir -P /etc/service </dev/null >/run/runsvdir.log 2>&1 &\n"
    "for i in $(seq 100); do sv status k3s >/dev/null 2>&1 && break; sleep 0.1; done\n"
    "sv status k3s | sed -E 's/\\(pid [0-9]+\\) //g; s/ [0-9]+s/ Ns/g'\n";

// The service's state, the live children of its runsv (its log service's logger is the only one that
// may stay) and the live K3s and containerd processes.
const char* kSupervision =
    "echo '--- status'; sv status k3s | sed -E 's/\\(pid [0-9]+\\) //g; s/ [0-9]+s/ Ns/g'\n"
    "runsv=$(ps -e -o pid=,args= | awk '$2 == \"runsv\" && $3 == \"k3s\" { print $1 }')\n"
    "echo '--- children'; ps -e -o ppid=,stat=,comm= | awk -v p=\"$runsv\" '$1 == p && $2 !~ /^Z/ { print $3 "
    "}'\n"
    "echo '--- k3s and containerd'; ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && ($2 == \"k3s\" || $2 == "
    "\"containerd\")' | wc -l\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ApplianceRunitTest, BootstrapStopAndPurgeUnderRunit) {
  SandboxSession host(applianceHost());
  ASSERT_TRUE(host.ok());
  RunResult runit = host.run({"/bin/sh", "-c", kStartRunit});
  ASSERT_EQ(runit.status, 0) << runit.out << runit.err;
  ASSERT_EQ(runit.out, "down: k3s: Ns; run: log: Ns\n") << runit.err;

  // sv restart runs ./check until the node is Ready, past its own 7 s.
  RunResult first = host.runTool({"-v", "sensor", "bootstrap"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(has(first.err, "dorvan detected, not setting nodeip and nodexternalip")) << first.err;
  RunResult look = host.run(
      {"/bin/sh", "-c",
       std::string(
           "echo '--- config'; grep -c -e ^node-ip -e ^node-external-ip /etc/rancher/k3s/config.yaml "
           "|| true\n"
           "echo '--- stop script'; stat -c '%a %n' /opt/oskava/bin/stop-k3s-sensor-cluster.sh\n"
           "echo '--- install env'; grep '^INSTALL_K3S_' /run/k3s-sh.env | sort\n"
           "echo '--- service'; ls /etc/runit/sv/k3s/run /etc/systemd/system/k3s.service 2>&1 | "
           "sed 's/^ls: //'\n"
           "echo '--- nodes'; /usr/local/bin/k3s kubectl get nodes | awk '{print $1, $2}'\n"
           "echo '--- appliance'; cat /run/appliance.log\n"
           "echo '--- link'; ip -o link show mon0 | grep -o 'PROMISC,UP'\n"
           "echo '--- kubelet'; ls -A /var/lib/kubelet | wc -l; ls -A /data/kubelet; "
           "ls -A /data/kubelet/pods/p1/volumes/v | wc -l; grep -c ' /var/lib/kubelet/' /proc/self/mounts "
           "|| true; stat -c '%a %U:%G' /data/kubelet\n") +
           kSupervision});
  EXPECT_EQ(look.status, 0) << look.err;
  EXPECT_TRUE(has(look.out, "--- config\n0\n")) << "no node addresses\n" << look.out;
  EXPECT_TRUE(has(look.out, "--- stop script\n755 /opt/oskava/bin/stop-k3s-sensor-cluster.sh\n")) << look.out;
  EXPECT_TRUE(has(look.out,
                  "--- install env\n"
                  "INSTALL_K3S_BIN_DIR=/usr/local/bin\n"
                  "INSTALL_K3S_SELINUX_WARN=true\n"
                  "INSTALL_K3S_SKIP_DOWNLOAD=true\n"
                  "INSTALL_K3S_SKIP_ENABLE=true\n"
                  "INSTALL_K3S_SKIP_SELINUX_RPM=true\n"
                  "INSTALL_K3S_SKIP_START=true\n"))
      << look.out;
  EXPECT_TRUE(has(look.out,
                  "--- service\n"
                  "cannot access '/etc/systemd/system/k3s.service': No such file or directory\n"
                  "/etc/runit/sv/k3s/run\n"))
      << look.out;
  EXPECT_TRUE(has(look.out, "--- nodes\nNAME STATUS\nsensor-e2e Ready\n")) << look.out;
  // The run script's body ran as runit runs it: the service started, the link in promiscuous mode, the
  // kubelet's directory moved to /data with its volume unmounted first.
  EXPECT_TRUE(has(look.out, "--- appliance\nstart\n--- link\nPROMISC,UP\n")) << look.out;
  EXPECT_TRUE(has(look.out, "--- kubelet\n0\nkubelet-state\npods\n0\n0\n750 root:root\n")) << look.out;
  EXPECT_TRUE(has(look.out,
                  "--- status\nrun: k3s: Ns, normally down; run: log: Ns\n"
                  "--- children\nlogger\nk3s\n"))
      << look.out;

  RunResult stop = host.runTool({"sensor", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  RunResult stopped = host.run(
      {"/bin/sh", "-c", std::string("echo '--- appliance'; cat /run/appliance.log\n") + kSupervision});
  EXPECT_TRUE(has(stopped.out,
                  "--- appliance\nstart\ndown\nfinish\n"
                  "--- status\ndown: k3s: Ns; run: log: Ns\n"
                  "--- children\nlogger\n"
                  "--- k3s and containerd\n0\n"))
      << stopped.out << stopped.err;

  // Off the appliance's marker the same runit host may be purged; this start loads the capture card's
  // driver instead of touching the link.
  RunResult card =
      host.run({"/bin/sh", "-c",
                "rm /etc/oskava-deployment-branch && echo napatech >/var/oskava/config/bro/run/iface"});
  ASSERT_EQ(card.status, 0) << card.err;
  RunResult second = host.runTool({"-v", "sensor", "bootstrap"});
  ASSERT_EQ(second.status, 0) << second.err;
  RunResult purge = host.runTool({"sensor", "purge"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  RunResult purged =
      host.run({"/bin/sh", "-c",
                std::string("echo '--- appliance'; cat /run/appliance.log\n"
                            "echo '--- modules'; cat /run/modules\n"
                            "echo '--- promisc'; grep -c '^k3s: Setting link promisc on up on mon0$' "
                            "/run/syslog\n"
                            "echo '--- k3s'; ls /usr/local/bin/k3s 2>&1 | sed 's/^ls: //'\n") +
                    kSupervision});
  EXPECT_TRUE(has(purged.out,
                  "--- appliance\nstart\ndown\nfinish\nstart\nntload\ndown\nfinish\n"
                  "--- modules\nnt3gd 1 0\nnt3gd_netdev 1 0\n"
                  "--- promisc\n1\n"
                  "--- k3s\ncannot access '/usr/local/bin/k3s': No such file or directory\n"
                  "--- status\ndown: k3s: Ns; run: log: Ns\n"
                  "--- children\nlogger\n"
                  "--- k3s and containerd\n0\n"))
      << purged.out << purged.err;
}

}  // namespace
}  // namespace sw::e2e
