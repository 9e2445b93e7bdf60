// `sensor support-bundle` after a whole bootstrap and deploy with distinctive secrets: the archive holds
// what support needs and none of the secrets; with the cluster stopped it still comes, saying what is
// missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/sandbox.h"
#include "sensor_host.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

// Secrets no other text of the run contains, so any hit is a leak.
const std::vector<std::string> kSecrets = {"SbApiPw-7Qx2Lm9Zr4", "SbRegPw-4Kd8Tn1Wq6",
                                           "SbPairTok-3Wk8Hn5Vd1"};

// The indices tie each entry of kSecrets to one place in the settings: 0 is the API password, 1
// the registry password, 2 the pairing token. kSecrets must stay defined above this string, since
// both are built at start-up in the order they are written.
const std::string kSettings =
    "sensor:\n"
    "  release_channel: release\n"
    "  api:\n    password: " +
    kSecrets[0] +
    "\n    endpoint: https://127.0.0.1:18443\n"
    "  bootstrap:\n    credentials:\n      container_registry: registry.site.example\n"
    "      registry_username: bundle-user\n      registry_password: " +
    kSecrets[1] +
    "\n"
    "  pairing:\n    url: https://pairing.example.com/\n    token: " +
    kSecrets[2] +
    "\n"
    "  monitoring_interface:\n    name: lo\n"
    "  management_interface:\n    name: lo\n"
    "  kubernetes:\n    distro: k3s\n    install: true\n    node_name: sensor-e2e\n";

// Unpacks the bundle into /run/unpacked and prints its mode, its files, and every line that holds a
// needle: the settings' secrets and the cluster's own join token, read on the host.
std::string unpackAndSearch(const std::string& bundle) {
  std::string needles;
  // The doubled backslash leaves a literal \n for the shell's printf to turn into a line break,
  // one needle per line. The secrets become part of printf's format inside single quotes, so they
  // must hold no quote, percent sign or backslash.
  for (const auto& s : kSecrets) needles += s + "\\n";
  // Blank lines are filtered out of the token files because grep -F -f takes an empty pattern as
  // matching every line, which would report the whole bundle as a leak. The extra echo ends a
  // token that has no line break of its own. Both scratch paths are written afresh, so a second
  // call in the same session sees nothing of the first bundle.
  return "printf '" + needles +
         "' >/run/needles\n"
         "for f in /var/lib/rancher/k3s/server/token /var/lib/rancher/k3s/server/node-token; do\n"
         "  [ -s $f ] && { cat $f; echo; } | grep -v '^$' >>/run/needles\ndone\n"
         "echo '--- mode'; stat -c %a " +
         bundle +
         "\n"
         "rm -rf /run/unpacked; mkdir /run/unpacked; tar xzf " +
         bundle +
         " -C /run/unpacked\n"
         "echo '--- files'; cd /run/unpacked && find . -type f | sort\n"
         "echo '--- leaks'; grep -r -a -F -f /run/needles /run/unpacked || echo none\n"
         "echo '--- needles'; wc -l </run/needles\n"
         "echo '--- collection'; cat /run/unpacked/*/collection.txt\n"
         "echo '--- settings'; grep -F 'password' /run/unpacked/*/settings.yaml\n";
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Cuts one part out of the script's output: from the line after the marker up to the next line
// starting with "--- ". For "--- mode\n600\n--- files" it gives "600" with no line break, so
// callers can compare exactly. The last part has no marker after it and runs to the end of the
// text.
std::string section(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker + "\n");
  if (at == std::string::npos) return "(no " + marker + ")";
  std::string rest = text.substr(at + marker.size() + 1);
  return rest.substr(0, rest.find("\n--- "));
}

TEST(SupportBundleTest, AfterADeployItHoldsTheClusterAndNoSecret) {
  Sandbox sb;
  sb.files["/etc/sablewire/sablewirectl.yaml"] = {kSettings, 0600};
  sb.privateNetwork = true;
  sb.env = {"SW_KUBE_API_SENSOR_API=https://127.0.0.1:18443"};
  SandboxSession s(sb);
  ASSERT_TRUE(s.ok());
  // Has to come before the deploy, which loads its images from there.
  placeArchives(s);
  RunResult deploy = s.runTool({"sensor", "deploy"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;

  RunResult r = s.runTool({"sensor", "support-bundle", "-o", "/root/bundle.tar.gz"},
                          {.after = unpackAndSearch("/root/bundle.tar.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "wrote /root/bundle.tar.gz\n")) << r.out;
  EXPECT_EQ(section(r.after, "--- mode"), "600") << r.after;
  EXPECT_EQ(section(r.after, "--- leaks"), "none") << r.after;
  // The three secrets alone make three lines, so any other count shows that a token file was read
  // too. The number must follow the size of kSecrets.
  EXPECT_NE(section(r.after, "--- needles"), "3") << "the cluster's join token is among the needles\n"
                                                  << r.after;
  std::string files = section(r.after, "--- files");
  // These are matched as substrings, so the last one is a prefix that accepts whatever follows
  // "sensor-api-" in the log's name.
  for (const char* f : {"./bundle/collection.txt", "./bundle/version.json", "./bundle/settings.yaml",
                        "./bundle/preflight.txt", "./bundle/k3s/config.yaml", "./bundle/k3s/registries.yaml",
                        "./bundle/service-status.txt", "./bundle/service-log.txt", "./bundle/nodes.txt",
                        "./bundle/pods.txt", "./bundle/events.txt", "./bundle/images.txt",
                        "./bundle/disk.txt", "./bundle/memory.txt", "./bundle/logs/sensor-api-"}) {
    EXPECT_TRUE(has(files, f)) << f << "\n" << files;
  }
  EXPECT_FALSE(has(section(r.after, "--- collection"), "missing")) << r.after;
  // Either YAML quoting style is accepted.
  EXPECT_TRUE(has(r.after, "password: '[REDACTED]'") || has(r.after, "password: \"[REDACTED]\"")) << r.after;
  // The search inside the archive does not cover what the tool itself prints, so that is checked
  // here.
  for (const auto& secret : kSecrets) EXPECT_FALSE(has(r.err + r.out, secret)) << secret;

  // With the cluster stopped the bundle still comes, and says what it could not collect.
  RunResult stop = s.runTool({"sensor", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  RunResult down = s.runTool({"sensor", "support-bundle", "-o", "/root/down.tgz"},
                             {.after = unpackAndSearch("/root/down.tgz")});
  // Items that could not be collected must not turn into a failing exit status.
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(section(down.after, "--- leaks"), "none") << down.after;
  std::string collection = section(down.after, "--- collection");
  // The settings come from the host and survive the stop, while nodes and images need the running
  // cluster. The colon and space after the missing names require the line to go on past the name.
  for (const char* line : {"collected  settings.yaml", "collected  preflight.txt",
                           "missing    nodes.txt: ", "missing    images.txt: "}) {
    EXPECT_TRUE(has(collection, line)) << line << "\n" << collection;
  }
  EXPECT_TRUE(has(down.err, "WARN  support bundle: could not collect nodes.txt")) << down.err;
}

}  // namespace
}  // namespace sw::e2e
