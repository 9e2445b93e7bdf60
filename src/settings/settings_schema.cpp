#include "settings/settings_schema.h"

#include <fmt/format.h>

#include <cctype>

#include "base/json_text.h"

namespace sw {

using nlohmann::json;

const std::vector<SettingSpec>& settingsSchema() {
  static const std::vector<SettingSpec> schema = {
      {"sensor.api.password", "text", "", true,
       "Password of the Sensor API's admin user; written into the manifests and used by the tool to log in."},
      {"sensor.management_interface.name", "text", "", true,
       "Host interface the node address is taken from and that the RKE2 network policy fences (e.g. eth0)."},
      {"sensor.monitoring_interface.name", "text", "", true,
       "Host interface the Sensor captures traffic on."},
      {"sensor.pairing.url", "text", "", true, "URL of the remote management service to pair with."},
      {"sensor.pairing.token", "text", "", true, "Pairing token; when empty the Sensor is not paired."},
      {"sensor.kubernetes.distro", "text", "k3s", false, "Kubernetes distribution: `k3s` or `rke2`."},
      {"sensor.kubernetes.install", "boolean", true, false,
       "Install, configure and start the distribution; false uses one that is managed elsewhere."},
      {"sensor.kubernetes.install_dir", "text", "/var/lib/rancher", false,
       "Parent of the distribution's data directory (the distro name is appended)."},
      {"sensor.kubernetes.bin_dir", "text", "/usr/local/bin", false,
       "Where the distribution's executables and scripts are placed."},
      {"sensor.kubernetes.runtime", "text", "containerd", false,
       "Container runtime; `docker` is no longer supported and refused."},
      {"sensor.kubernetes.cni_plugin", "text", "flannel", false,
       "Container network plug-in name (informational)."},
      {"sensor.kubernetes.cluster_cidr", "text", "10.42.0.0/16", false, "Pod network range."},
      {"sensor.kubernetes.service_cidr", "text", "10.43.0.0/16", false, "Service network range."},
      {"sensor.kubernetes.cluster_dns", "text", std::nullopt, false, "Cluster DNS address."},
      {"sensor.kubernetes.node_name", "text", "", false, "Node name; empty: the host name."},
      {"sensor.kubernetes.kubelet_args", "list of text",
       json::array({"eviction-hard=imagefs.available<1%,nodefs.available<1%",
                    "eviction-minimum-reclaim=imagefs.available=500Mi,nodefs.available=500Mi"}),
       false, "Kubelet arguments; a single text is split at white space; an empty list gives none."},
      {"sensor.kubernetes.kube_proxy_args", "list of text", json::array(), false, "kube-proxy arguments."},
      {"sensor.kubernetes.pull_images", "boolean", false, false,
       "Pull the images from the registry instead of loading the offline archives."},
      {"sensor.kubernetes.allow_ports", "list of records", json::array(), false,
       "Host ports the RKE2 network policy keeps open: records of `protocol`, `port`, `net`."},
      {"sensor.release_channel", "text", "", false,
       "`development`, `testing` or `release`; empty: the host's default channel (`release` off the "
       "appliance)."},
      {"sensor.bootstrap.credentials.container_registry", "text", "", false, "Container registry host name."},
      {"sensor.bootstrap.credentials.registry_username", "text", "", false, "Registry user name."},
      {"sensor.bootstrap.credentials.registry_password", "text", "", false, "Registry password."},
      {"sensor.api.kind", "text", "sensor-api", false, "Kind of API; only `sensor-api` is accepted."},
      {"sensor.api.endpoint", "text", "https://0.0.0.0:443", false, "Base URL of the Sensor API."},
      {"sensor.api.ingress.listen_port", "integer", 80, false,
       "HTTP port of the ingress in front of the API."},
      {"sensor.api.ingress.listen_port_ssl", "integer", 443, false, "HTTPS port of the ingress."},
      {"sensor.management_interface.wait", "boolean", false, false,
       "Wait up to two minutes for the management interface's IPv4 address."},
      {"sensor.monitoring_interface.wait", "boolean", false, false, "Carried; read by nothing."},
      {"sensor.pairing.id", "text", "", false, "Pairing id; generated when empty."},
      {"sensor.pairing.api_url", "text", std::nullopt, false, "Set by pairing itself."},
      {"sensor.pairing.http_proxy", "text", "", false, "HTTP proxy of the connection manager."},
      {"sensor.pairing.https_proxy", "text", "", false, "HTTPS proxy of the connection manager."},
      {"sensor.pairing.no_proxy", "text", "", false, "Hosts reached without the proxy."},
      {"sensor.pairing.insecure", "boolean", "", false,
       "Skip TLS verification when pairing (empty reads as false)."},
      {"sensor.ca_bundle", "text", "", false, "Path of a customer CA bundle installed into the Sensor."},
      {"sensor.use_napatech", "boolean", false, false, "Enable capture-card support."},
      {"tailscale.auth_key", "text", std::nullopt, false,
       "Path of a file holding a Tailscale auth key; empty: /run/cloud-init/tailscale_auth_key.txt when "
       "present."},
      {"sensor.tailscale.auth_key", "text", "", false,
       "Listed by `init --all` but not used: `tailscale.auth_key` is the key that counts."},
  };
  return schema;
}

const std::vector<DeprecatedSetting>& deprecatedSettings() {
  static const std::vector<DeprecatedSetting> keys = {
      {"sensor.install_k3s", "sensor.kubernetes.install", true},
      {"sensor.bootstrap.credentials.docker_registry", "sensor.bootstrap.credentials.container_registry",
       false},
      {"sensor.bootstrap.credentials.docker_username", "sensor.bootstrap.credentials.registry_username",
       false},
      {"sensor.bootstrap.credentials.docker_password", "sensor.bootstrap.credentials.registry_password",
       false},
      {"sensor.bootstrap.mode", "", false},
      {"sensor.bootstrap.dir", "", false},
  };
  return keys;
}

std::string environmentName(const std::string& key) {
  std::string out = key;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// A table cell: pipes escaped, so a value cannot break the row.
std::string cell(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

std::string defaultText(const SettingSpec& s) {
  if (!s.value) return "none (reads as empty)";
  if (s.value->is_string() && s.value->get<std::string>().empty()) return "empty";
  if (s.value->is_string()) return "`" + s.value->get<std::string>() + "`";
  if (s.value->is_array() && s.value->empty()) return "empty list";
  if (s.value->is_array()) {
    std::string out;
    for (const auto& v : *s.value)
      out += (out.empty() ? "" : ", ") + std::string("`") + v.get<std::string>() + "`";
    return out;
  }
  return "`" + s.value->dump() + "`";
}

}  // namespace

std::string settingsReference() {
  std::string out =
      "# Settings reference\n"
      "\n"
      "<!-- Generated from src/settings/settings_schema.cpp by `sw_docgen settings`; do not edit by hand. "
      "-->\n"
      "\n"
      "`sablewirectl` reads its settings from `/etc/sablewire/sablewirectl.yaml`, or from the file named "
      "with\n"
      "`--config` (`.yaml`, `.yml` or `.json`). A dot in a key is a level of nesting in the file:\n"
      "`sensor.api.password` is `password` under `api` under `sensor`. Every key can be overridden by an\n"
      "environment variable named as the key in upper case with the dots kept (for example\n"
      "`SENSOR.API.PASSWORD`); a variable that is set but empty is ignored. `sablewirectl init` writes the\n"
      "required keys to `./sablewirectl.yaml`; `sablewirectl init --all -o yaml` prints every default.\n"
      "\n"
      "| Key | Type | Default | Environment override | Meaning |\n"
      "|---|---|---|---|---|\n";
  for (const auto& s : settingsSchema()) {
    out += fmt::format("| `{}`{} | {} | {} | `{}` | {} |\n", s.key, s.required ? " (required)" : "", s.type,
                       cell(defaultText(s)), environmentName(s.key), cell(s.meaning));
  }
  out +=
      "\n"
      "## Deprecated keys\n"
      "\n"
      "Still read, with a warning. A deprecated key that is present wins over the key that replaces it.\n"
      "\n"
      "| Deprecated key | Use instead |\n"
      "|---|---|\n";
  for (const auto& d : deprecatedSettings()) {
    out += fmt::format(
        "| `{}` | {} |\n", d.key,
        d.replacedBy.empty() ? "nothing: no longer used, safe to remove" : "`" + d.replacedBy + "`");
  }
  return out;
}

}  // namespace sw
