// The host checks on a sandboxed host whose faults the test arranges: a full disk (a small tmpfs under the
// data directory), a port held by the test, an interface that is not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/sandbox.h"

namespace sw::e2e {
namespace {

const char* kSettings =
    "sensor:\n"
    "  api:\n    password: e2e-api-pass\n"
    "  management_interface:\n    name: lo\n"
    "  monitoring_interface:\n    name: eth9\n"
    "  kubernetes:\n    distro: k3s\n";

// A 1 MiB file system under the data directory and a 2 MiB archive to import; python holds port 6443.
const char* kArrange =
    "set -e\nip link set lo up\n"
    "mkdir -p /var/lib/rancher /opt/sablewire\n"
    "mount -t tmpfs -o size=1m tmpfs /var/lib/rancher\n"
    "head -c 2097152 /dev/zero >/opt/sablewire/images.tar.zst\n"
    "python3 -m http.server 6443 --bind 127.0.0.1 >/dev/null 2>&1 &\n"
    "for i in $(seq 100); do grep -q ':192B 00000000:0000 0A' /proc/net/tcp && break; sleep 0.05; done\n";

RunResult onFaultyHost(const std::string& args) {
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {kSettings, 0600};
  sb.privateNetwork = true;
  std::string script =
      std::string(kArrange) + "status=0; '" + toolPath() + "' " + args +
      " || status=$?\necho \"exited $status\"\n"
      "echo '--- changed'; find /etc/rancher /usr/local/bin -mindepth 1 2>/dev/null | wc -l\n";
  return runInSandbox({"unshare", "--pid", "--fork", "--mount-proc", "--", "/bin/sh", "-c", script}, sb);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(PreflightCommand, ArrangedFaultsFailTheirChecksAndNothingChanges) {
  RunResult r = onFaultyHost("preflight");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "exited 1")) << r.out << r.err;
  struct Line {
    const char* check;
    const char* text;
  } lines[] = {
      {"disk space",
       "fail    1 MiB free at /var/lib/rancher; archives 2 MiB: not enough room to import the images"},
      {"port", "port 6443                   fail    in use by python3 (pid "},
      {"interface", "monitoring interface        fail    no interface \"eth9\" on this host"},
      {"interface", "management interface        pass    lo is present"},
      {"port", "port 10250                  pass    free"},
      {"root", "root                        pass    running as root"},
  };
  for (const auto& l : lines) EXPECT_TRUE(has(r.out, l.text)) << l.check << "\n" << r.out;
  EXPECT_TRUE(has(r.out, "failed: 3\n")) << r.out;
}

TEST(PreflightCommand, JSONForMachines) {
  RunResult r = onFaultyHost("preflight -o json");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = r.out.substr(0, r.out.find("exited "));
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j.value("result", ""), "fail");
  int failed = 0;
  for (const auto& c : j.value("checks", nlohmann::json::array())) failed += c.value("status", "") == "fail";
  EXPECT_EQ(failed, 3) << text;
  EXPECT_TRUE(has(r.out, "exited 1")) << r.out;
}

// Bootstrap and deploy run the checks first: on a failure they stop before the host is touched, each in
// its own way of failing (bootstrap on standard output, deploy at fatal level).
TEST(PreflightCommand, BootstrapAndDeployStopBeforeChangingTheHost) {
  struct Case {
    const char* args;
    const char* inOut;
    const char* inErr;
  } cases[] = {
      {"sensor bootstrap",
       "preflight failed (disk space: data directory, monitoring interface, port 6443); nothing was changed",
       "ERROR preflight: port 6443: in use by python3"},
      {"sensor deploy", "",
       "FATAL preflight failed (disk space: data directory, monitoring interface, port 6443)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = onFaultyHost(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "exited 1")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.inOut)) << r.out;
    EXPECT_TRUE(has(r.err, c.inErr)) << r.err;
    EXPECT_TRUE(has(r.out, "--- changed\n0\n")) << "nothing installed\n" << r.out;
  }
}

}  // namespace
}  // namespace sw::e2e
