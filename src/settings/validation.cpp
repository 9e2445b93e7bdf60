#include "settings/validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "host/interface_addr.h"
#include "install/kube_install_config.h"
#include "install/kube_installer.h"

namespace sw {
namespace {

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

// A port is 1 to 65535; anything else (including an out-of-range setting that read as 0) would only fail
// later, in the cluster or the ingress, after the host was already changed.
void checkPort(int64_t port, const std::string& fieldPath, const std::string& field,
               std::vector<std::string>& out) {
  if (port >= 1 && port <= 65535) return;
  out.push_back(fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", fieldPath,
                            field, port < 1 ? "min" : "max"));
}

void checkKubernetes(const Kubernetes& k, const std::string& path, std::vector<std::string>& out) {
  auto entry = [&](const std::string& fieldPath, const std::string& field) {
    out.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the 'oneof' tag", fieldPath, field));
  };
  if (!oneOf(k.Distro, {"k3s", "rke2"})) entry(path + ".Distro", "Distro");
  // In field order, as the rest: AllowPorts comes before RegistryConfig.
  for (size_t i = 0; i < k.AllowPorts.size(); ++i) {
    checkPort(k.AllowPorts[i].Port, fmt::format("{}.AllowPorts[{}].Port", path, i), "Port", out);
  }
  if (!oneOf(k.RegistryConfig.ReleaseChannel, {"development", "testing", "release"})) {
    entry(path + ".RegistryConfig.ReleaseChannel", "ReleaseChannel");
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An IPv4 or IPv6 address, or one with a prefix length in range ("10.0.0.0/8", "fd00::/64"): what
// Felix's failsafe parser takes. inet_pton refuses zones, leading zeros and other loose forms.
bool isIPOrCIDR(const std::string& net) {
  size_t slash = net.find('/');
  std::string addr = net.substr(0, slash);
  unsigned char buf[16];
  int bits = 0;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    bits = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    bits = 128;
  } else {
    return false;
  }
  if (slash == std::string::npos) return true;
  std::string prefix = net.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix[0] == '0')) return false;
  if (!std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  return std::stoi(prefix) <= bits;
}

// Felix turns each failsafe entry into "protocol:net:port" and dies on a protocol other than tcp or
// udp; a net it cannot parse crashes it. Either would take the cluster's networking down with it, so
// such an entry is refused here, before the host changes. The port range is checked with the fields.
void checkAllowPorts(const std::vector<FelixConfigurationFailsafeInboundHostPorts>& ports,
                     std::vector<std::string>& out) {
  for (size_t i = 0; i < ports.size(); ++i) {
    const auto& p = ports[i];
    std::vector<std::string> problems;
    std::string protocol = lower(p.Protocol);
    if (protocol.empty()) {
      problems.push_back("the protocol is missing; it must be tcp or udp");
    } else if (protocol != "tcp" && protocol != "udp") {
      problems.push_back(fmt::format("protocol {} is not tcp or udp", quote(p.Protocol)));
    }
    if (!p.Net.empty() && !isIPOrCIDR(p.Net)) {
      problems.push_back(fmt::format("net {} is neither an IP address nor a CIDR", quote(p.Net)));
    }
    if (problems.empty()) continue;
    std::string text;
    for (const auto& problem : problems) text += (text.empty() ? "" : "; ") + problem;
    out.push_back(fmt::format("sensor.kubernetes.allow_ports[{}] (protocol {}, port {}, net {}): {}", i,
                              quote(p.Protocol), p.Port, quote(p.Net), text));
  }
}

// The fence's HostEndpoint names this interface. Under RKE2 the installer needs it at once for the
// node address (unless told to wait for it), so a name the host lacks would only fail the install
// after its first files were written.
void checkManagementInterface(const Sensor& s, std::vector<std::string>& out) {
  const NetworkInterface& mgmt = s.ManagementInterface;
  if (mgmt.Name.empty()) return;
  std::string problem = interfaceNameProblem(mgmt.Name);
  if (problem.empty() && s.Kubernetes.Distro == "rke2" && !mgmt.Wait &&
      !interfaceSource().lookup(mgmt.Name)) {
    problem = "no such network interface on this host";
  }
  if (!problem.empty()) {
    out.push_back(fmt::format("sensor.management_interface.name {}: {}", quote(mgmt.Name), problem));
  }
}

// The installer's own copy of the cluster settings, when there is an installer.
const Kubernetes* installerKubernetes(const Sensor& s) {
  const KubeInstallConfig* cfg = s.Installer ? s.Installer->installConfig() : nullptr;
  return cfg ? &cfg->Kubernetes : nullptr;
}

}  // namespace

Status validateSensor(const Sensor& s) {
  std::vector<std::string> lines;
  checkKubernetes(s.Kubernetes, "Sensor.Kubernetes", lines);
  if (const Kubernetes* copy = installerKubernetes(s)) {
    checkKubernetes(*copy, "Sensor.Installer.KubeInstallConfig.Kubernetes", lines);
  }
  if (s.API.Kind != "sensor-api") {
    lines.push_back("Key: 'Sensor.API.Kind' Error:Field validation for 'Kind' failed on the 'oneof' tag");
  }
  checkPort(s.API.Ingress.ListenPort, "Sensor.API.Ingress.ListenPort", "ListenPort", lines);
  checkPort(s.API.Ingress.ListenPortSSL, "Sensor.API.Ingress.ListenPortSSL", "ListenPortSSL", lines);
  // The installer's copies come from the same settings: these are said once.
  checkAllowPorts(s.Kubernetes.AllowPorts, lines);
  checkManagementInterface(s, lines);
  if (lines.empty()) return {};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return fail(text);
}

}  // namespace sw
