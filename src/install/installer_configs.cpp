/*
 * Turns the K3s and RKE2 installer records into two forms: entries() gives the key and value list
 * for the distribution's configuration file, and goString() gives one line of text for the log.
 * Both pass the record's fields through a small chained helper, Builder for the list and
 * FieldPrinter for the text, and the order of the chained calls is the order of the output.
 * Builder drops unset values while FieldPrinter prints each field it is given, so a field can show
 * in the text and have no key in the file. A new field has to be added to both methods of its
 * record.
 */
#include "install/installer_configs.h"

namespace sw {
namespace {

class Builder {
 public:
  Builder& add(const char* key, const std::string& v) {
    if (!v.empty()) out_.emplace_back(key, v);
    return *this;
  }
  Builder& add(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) out_.emplace_back(key, v);
    return *this;
  }
  Builder& add(const char* key, bool v) {
    // False gives no entry at all, so SELinux = false leaves the selinux key out rather than
    // writing "selinux: false", and the distribution's own default applies.
    if (v) out_.emplace_back(key, true);
    return *this;
  }
  // Moves the list out, which leaves the builder spent; both callers use a temporary that ends
  // with the same statement.
  ConfigEntries done() { return std::move(out_); }

 private:
  ConfigEntries out_;
};

// Go's %+v of a record: {Name:value ...}, lists as [a b], truth values as true/false.
class FieldPrinter {
 public:
  FieldPrinter& add(const char* name, const std::string& v) { return put(name, v); }
  FieldPrinter& add(const char* name, bool v) { return put(name, v ? "true" : "false"); }
  FieldPrinter& add(const char* name, const std::vector<std::string>& v) {
    std::string s = "[";
    // The space goes before each element but the first: {"a", "b"} gives "[a b]" and an empty list
    // gives "[]".
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return put(name, s + "]");
  }
  std::string done() const { return "{" + out_ + "}"; }

 private:
  FieldPrinter& put(const char* name, const std::string& v) {
    // Empty text means this is the first field, which gets no leading space; after it the text
    // holds at least a name and a colon.
    if (!out_.empty()) out_ += ' ';
    out_ += std::string(name) + ":" + v;
    return *this;
  }
  std::string out_;
};

}  // namespace

std::string K3SInstallerConfig::goString() const {
  return FieldPrinter()
      .add("KubeletArg", KubeletArg)
      .add("ClusterCIDR", ClusterCIDR)
      .add("ServiceCIDR", ServiceCIDR)
      .add("Disable", Disable)
      .add("NodeIP", NodeIP)
      .add("NodeExternalIP", NodeExternalIP)
      .add("SecretsEncryption", SecretsEncryption)
      .add("SELinux", SELinux)
      .add("DefaultLocalStoragePath", DefaultLocalStoragePath)
      .add("DataDir", DataDir)
      .add("ClusterInit", ClusterInit)
      .add("ClusterDNS", ClusterDNS)
      .add("KubeProxyArg", KubeProxyArg)
      .add("NodeName", NodeName)
      .done();
}

std::string RKE2InstallerConfig::goString() const {
  return FieldPrinter()
      .add("KubeletArg", KubeletArg)
      .add("ClusterCIDR", ClusterCIDR)
      .add("ServiceCIDR", ServiceCIDR)
      .add("Disable", Disable)
      .add("NodeIP", NodeIP)
      .add("NodeExternalIP", NodeExternalIP)
      .add("SecretsEncryption", SecretsEncryption)
      .add("EnableServiceLb", EnableServiceLb)
      .add("WriteKubeConfigMode", WriteKubeConfigMode)
      .add("DataDir", DataDir)
      .add("Token", Token.empty() ? "" : "[REDACTED]")
      .add("AgentToken", AgentToken.empty() ? "" : "[REDACTED]")
      .add("ClusterInit", ClusterInit)
      .add("ClusterDNS", ClusterDNS)
      .add("KubeProxyArg", KubeProxyArg)
      .add("NodeName", NodeName)
      .done();
}

ConfigEntries K3SInstallerConfig::entries() const {
  return Builder()
      .add("kubelet-arg", KubeletArg)
      .add("cluster-cidr", ClusterCIDR)
      .add("service-cidr", ServiceCIDR)
      .add("disable", Disable)
      .add("node-ip", NodeIP)
      .add("node-external-ip", NodeExternalIP)
      .add("secrets-encryption", SecretsEncryption)
      .add("selinux", SELinux)
      .add("default-local-storage-path", DefaultLocalStoragePath)
      .add("data-dir", DataDir)
      .add("cluster-init", ClusterInit)
      .add("cluster-dns", ClusterDNS)
      .add("kube-proxy-arg", KubeProxyArg)
      .add("node-name", NodeName)
      .done();
}

// The token entries carry the real values because the file needs them, so this list must not be
// logged.
ConfigEntries RKE2InstallerConfig::entries() const {
  return Builder()
      .add("kubelet-arg", KubeletArg)
      .add("cluster-cidr", ClusterCIDR)
      .add("service-cidr", ServiceCIDR)
      .add("disable", Disable)
      .add("node-ip", NodeIP)
      .add("node-external-ip", NodeExternalIP)
      .add("secrets-encryption", SecretsEncryption)
      .add("enable-servicelb", EnableServiceLb)
      .add("write-kubeconfig-mode", WriteKubeConfigMode)
      .add("data-dir", DataDir)
      .add("token", Token)
      .add("agent-token", AgentToken)
      .add("cluster-init", ClusterInit)
      .add("cluster-dns", ClusterDNS)
      .add("kube-proxy-arg", KubeProxyArg)
      .add("node-name", NodeName)
      .done();
}

}  // namespace sw
