// The host fence on RKE2: the tool bootstraps the RKE2 stand-in, which serves the cluster through the
// Kubernetes API stand-in (the KubeAPIFixture's server, with Calico's definitions), on a sandboxed host
// with its own network, where the daemons stay up between the deploys of one test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/network_policy.h"
#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

const std::string kArchives = SW_IMAGE_ARCHIVE_DIR;
const std::string kRKE2Kubectl = "'" + std::string(SW_KUBECTL) + "' --kubeconfig=/etc/rancher/rke2/rke2.yaml";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether each path exists, one "path yes|no" line each.
std::string existence(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths)
    s += "if [ -e '" + p + "' ]; then echo '" + p + " yes'; else echo '" + p + " no'; fi\n";
  return s;
}

// A host with the offline archives in place and the bin directory first on PATH.
Sandbox host() {
  Sandbox sb;
  sb.privateNetwork = true;
  sb.pathFront = {"/usr/local/bin"};
  for (const char* name : {"images", "rke2-images-core", "rke2-images-canal"}) {
    std::string file = std::string(name) + ".tar.zst";
    sb.files["/opt/sablewire/" + file] = {readText(kArchives + "/" + file), 0644};
  }
  sb.env = {"SW_KUBE_API_SENSOR_API=https://127.0.0.1:18443", "SW_KUBE_API_ESTABLISH_DELAY=0"};
  return sb;
}

// The fence's settings on one RKE2 host, deployed in turn. Entries Felix would die on and interface names
// that would fence nothing or everything end the deploy before anything is written; without an interface
// the deploy goes on and says at error level that the host is not fenced; a valid custom list reaches
// the cluster as Calico's definitions store it, after the warnings about IPv6 and an sshd on a closed port.
TEST(RKE2FenceTest, FenceSettingsAreCheckedBeforeTheHostChanges) {
  SandboxSession s(host());
  ASSERT_TRUE(s.ok());
  // A management interface with an IPv6 address, and an sshd that listens on 2222 besides 22.
  RunResult prep = s.run(
      {"/bin/sh", "-c",
       "set -e\n"
       "ip link add mgmt0 type veth peer name mgmt1\n"
       "ip addr add 10.20.0.5/24 dev mgmt0\n"
       "ip -6 addr add 2001:db8::5/64 dev mgmt0 nodad\n"
       "python3 -c \"import socket, time\n"
       "open('/proc/self/comm', 'w').write('sshd')\n"
       "s = socket.socket(); s.bind(('0.0.0.0', 2222)); s.listen()\n"
       "open('/tmp/sshd.ready', 'w').close(); time.sleep(3600)\" >/dev/null 2>&1 &\n"
       "i=0; until [ -e /tmp/sshd.ready ]; do i=$((i+1)); [ $i -lt 300 ] || exit 1; sleep 0.1; done\n"});
  ASSERT_EQ(prep.status, 0) << prep.err;

  const std::string calico = kRKE2Kubectl +
                             " get felixconfigurations.crd.projectcalico.org default -o "
                             "jsonpath='{range .spec.failsafeInboundHostPorts[*]}{.protocol}/{.port}/{.net} "
                             "{end}{\"\\n\"}'; " +
                             kRKE2Kubectl +
                             " get hostendpoints.crd.projectcalico.org -o "
                             "jsonpath='{range .items[*]}{.spec.interfaceName} {.spec.node}{end}{\"\\n\"}'\n";
  struct Case {
    const char* what;
    std::string iface;
    std::string allowPorts;  // YAML flow list
    std::string message;     // in the log
    std::string cluster;     // failsafe list and host endpoints afterwards; empty: refused, nothing written
    std::vector<std::string> warnings;
  } cases[] = {
      {"bad protocol",
       "mgmt0",
       "[{protocol: sctp, port: 9}]",
       "sensor.kubernetes.allow_ports[0] (protocol \"sctp\", port 9, net \"\"): protocol \"sctp\" is not tcp "
       "or "
       "udp",
       "",
       {}},
      {"bad net",
       "mgmt0",
       "[{protocol: udp, port: 53, net: 10.0.0.0/33}]",
       "sensor.kubernetes.allow_ports[0] (protocol \"udp\", port 53, net \"10.0.0.0/33\"): net "
       "\"10.0.0.0/33\" is "
       "neither an IP address nor a CIDR",
       "",
       {}},
      {"every interface",
       "'*'",
       "[]",
       "sensor.management_interface.name \"*\": \"*\" makes Calico fence every",
       "",
       {}},
      {"missing interface",
       "eth9",
       "[]",
       "sensor.management_interface.name \"eth9\": no such network interface on this host",
       "",
       {}},
      {"empty interface",
       "\"\"",
       "[]",
       "ERROR the host is not fenced: no management interface is set (sensor.management_interface.name); the "
       "network policy is applied without its HostEndpoint",
       "tcp/22/0.0.0.0/0 \n\n",
       {}},
      {"valid custom list",
       "mgmt0",
       "[{protocol: TCP, port: \"30443\", net: 10.0.0.0/8}, {protocol: udp, port: 53, net: \"fd00::/8\"}]",
       "Applying network security policy",
       "tcp/22/0.0.0.0/0 tcp/30443/10.0.0.0/8 udp/53/fd00::/8 \nmgmt0 sensor-e2e\n",
       {"WARN  management interface mgmt0 has IPv6 addresses (2001:db8::5): the fence filters IPv4 only, "
        "IPv6 "
        "traffic to this host is not filtered",
        "WARN  sshd listens on tcp port 2222, which the fence does not open: new SSH sessions on that port "
        "will "
        "be refused; list {protocol: tcp, port: 2222} in sensor.kubernetes.allow_ports to keep it "
        "reachable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string settings =
        "sensor:\n"
        "  api:\n    password: e2e-api-pass\n    endpoint: https://127.0.0.1:18443\n"
        "  monitoring_interface:\n    name: lo\n"
        "  management_interface:\n    name: " +
        c.iface +
        "\n"
        "  kubernetes:\n    distro: rke2\n    install: true\n    node_name: sensor-e2e\n"
        "    allow_ports: " +
        c.allowPorts + "\n";
    RunResult w = s.run({"/bin/sh", "-c", "mkdir -p /etc/sablewire; cat > /etc/sablewire/sablewirectl.yaml"},
                        {.stdinText = settings});
    ASSERT_EQ(w.status, 0) << w.err;
    RunResult r = s.runTool({"sensor", "deploy"});
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    for (const auto& warning : c.warnings) EXPECT_TRUE(has(r.err, warning)) << r.err;
    if (c.cluster.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(has(r.err, "Missing required sensor attributes: ")) << r.err;
      RunResult look = s.run({"/bin/sh", "-c", existence({"/etc/rancher/rke2", "/var/lib/rancher/rke2"})});
      EXPECT_EQ(look.out, "/etc/rancher/rke2 no\n/var/lib/rancher/rke2 no\n") << "nothing was written";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(has(r.err, "the host is not fenced"), c.iface == "\"\"") << r.err;
    EXPECT_EQ(has(r.err, "sshd listens"), !c.warnings.empty()) << "only a fenced host loses SSH sessions";
    RunResult look = s.run({"/bin/sh", "-c", calico});
    EXPECT_EQ(look.out, c.cluster) << look.err;
  }
  // What the deploy applied passes the cluster's server-side dry run as kubectl sends it.
  RunResult dry =
      s.run({"/bin/sh", "-c",
             "cat > /run/policy.yaml; " + kRKE2Kubectl +
                 " apply --server-side --dry-run=server -f /run/policy.yaml 2>&1"},
            {.stdinText = renderNetworkPolicy(templateNetworkPolicy(
                 "mgmt0", "sensor-e2e", {{"TCP", 30443, "10.0.0.0/8"}, {"udp", 53, "fd00::/8"}}))});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_TRUE(
      has(dry.out, "felixconfiguration.crd.projectcalico.org/default serverside-applied (server dry run)"))
      << dry.out;
}

}  // namespace
}  // namespace sw::e2e
