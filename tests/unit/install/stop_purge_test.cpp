/*
 * Exercises stopDistribution, which stops the service through a ServiceManager and then runs the
 * kill-all script with bash. A fake manager counts the stops and can fail on demand, while the
 * scripts and their directories are real files, so the shell's own messages and path handling are
 * what the tests see.
 */
#include "install/stop_purge.h"

#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::TempDir;

class FakeService : public ServiceManager {
 public:
  sw::Status Disable() override { return {}; }
  sw::Status Enable() override { return {}; }
  sw::Status RemoveServiceFile() override { return {}; }
  sw::Status Restart() override { return {}; }
  sw::Status Start() override { return {}; }
  ServiceStatus Status() override { return {}; }
  sw::Status Stop() override {
    ++stops;
    if (stopFails) return fail("exit status 5");
    return {};
  }
  sw::Status WriteServiceFile() override { return {}; }
  int stops = 0;
  bool stopFails = false;
};

TEST(StopTest, ServiceFailureCarriesNoCause) {
  FakeService svc;
  svc.stopFails = true;
  // The script is missing too, yet the error names the service: its failure ends the call. The
  // fake's exit status 5 appears in neither the message nor the cause.
  auto st = stopDistribution(svc, {"k3s", "/nonexistent/k3s-killall.sh"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error stopping k3s service");
  EXPECT_EQ(st.error().cause(), nullptr);
}

TEST(StopTest, MissingKillAllScriptShowsTheShellsComplaint) {
  TempDir tmp;
  FakeService svc;
  std::string script = tmp.path + "/k3s-killall.sh";
  auto st = stopDistribution(svc, {"rke2", script});
  // Bash exits with 127 when it cannot find the script, and its complaint is kept with the final
  // newline.
  ASSERT_FALSE(st);
  EXPECT_EQ(svc.stops, 1) << "the service is stopped first";
  EXPECT_EQ(st.error().message(),
            "error stopping rke2: exit status 127: /bin/bash: " + script + ": No such file or directory\n");
}

TEST(StopTest, ScriptPathIsNeverReadAsShellCode) {
  TempDir tmp;
  // A bin directory whose name a shell would split and run as a second command.
  std::string bin = tmp.path + "/bin dir;touch " + tmp.path + "/pwned;";
  ASSERT_TRUE(HostFileSystem().mkdirAll(bin, 0755));
  ASSERT_TRUE(
      HostFileSystem().writeFile(bin + "/k3s-killall.sh", "echo killed > \"$(dirname \"$0\")/ran\"\n", 0755));
  FakeService svc;
  ASSERT_TRUE(stopDistribution(svc, {"k3s", bin + "/k3s-killall.sh"}));
  // The script writes beside its own $0, so this file shows that the whole path arrived as one
  // argument.
  EXPECT_TRUE(HostFileSystem().exists(bin + "/ran"));
  EXPECT_FALSE(HostFileSystem().exists(tmp.path + "/pwned"));
}

}  // namespace
}  // namespace sw
