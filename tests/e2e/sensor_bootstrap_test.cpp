// `sensor bootstrap` on a sandboxed host: K3s installed from the tool's own payloads (the development
// stand-in, with Debian's real containerd), images loaded from the offline archives.
#include <gtest/gtest.h>

#include <string>

#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

const std::string kArchives = SW_IMAGE_ARCHIVE_DIR;

// The tool runs as root in its own network and PID namespaces (containerd binds 127.0.0.1:10010; the
// server the service stand-in starts ends with the namespace), with the stand-in service commands first
// on PATH.
RunResult bootstrap(const std::string& settings, const std::string& extra, const std::string& after) {
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {settings, 0600};
  std::string script =
      "set -e\nip link set lo up\n"
      "export PATH='" +
      sourceDir() +
      "/tests/e2e/standin/bin':/usr/sbin:/usr/bin:/sbin:/bin\n"
      "mkdir -p /opt/sablewire\n"
      "cp '" +
      kArchives +
      "/images.tar.zst' /opt/sablewire/images.tar.zst\n"
      "cp '" +
      kArchives + "/k3s-airgap-images.tar.zst' /opt/sablewire/k3s-airgap-images.tar.zst\n" + extra +
      "status=0; '" + toolPath() +
      "' -v sensor bootstrap || status=$?\n"
      "echo \"bootstrap exited $status\"\n" +
      after;
  return runInSandbox({"unshare", "--net", "--pid", "--fork", "--mount-proc", "--", "/bin/sh", "-c", script},
                      sb);
}

const char* kSettings =
    "sensor:\n"
    "  api:\n    password: e2e-api-pass\n"
    "  kubernetes:\n    distro: k3s\n    install: true\n    node_name: sensor-e2e\n";

TEST(SensorBootstrapTest, K3sFromOwnPayloadsWithImagesFromTheArchives) {
  RunResult r = bootstrap(
      kSettings, "",
      "echo '--- config'; cat /etc/rancher/k3s/config.yaml; stat -c %a /etc/rancher/k3s/config.yaml\n"
      "echo '--- links'; readlink /var/lib/rancher/k3s/agent/images/images.tar.zst "
      "/var/lib/rancher/k3s/agent/images/k3s-airgap-images.tar.zst\n"
      "echo '--- nodes'; /usr/local/bin/k3s kubectl get nodes | awk '{print $1, $2}'\n"
      "echo '--- registries'; stat -c %a /etc/rancher/k3s/registries.yaml\n"
      "echo '--- again'; '" +
          toolPath() + "' sensor bootstrap 2>&1 | grep -c 'images are loaded'\n");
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
  RunResult r = bootstrap(settings, "touch /opt/sablewire/not-a-dir\n", "");
  EXPECT_NE(r.out.find("bootstrap exited 1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("/opt/sablewire/not-a-dir"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sw::e2e
