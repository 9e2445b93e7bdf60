#include "settings/settings_defaults.h"

namespace sw {

using nlohmann::json;

void setRequiredDefaults(SettingsStore& s) {
  s.setDefault("sensor.api.password", "");
  s.setDefault("sensor.management_interface.name", "");
  s.setDefault("sensor.monitoring_interface.name", "");
  s.setDefault("sensor.pairing.url", "");
  s.setDefault("sensor.pairing.token", "");
}

void setDefaults(SettingsStore& s) {
  setRequiredDefaults(s);
  s.setDefault("sensor.kubernetes.distro", "k3s");
  s.setDefault("sensor.kubernetes.install", true);
  s.setDefault("sensor.kubernetes.install_dir", "/var/lib/rancher");
  s.setDefault("sensor.kubernetes.bin_dir", "/usr/local/bin");
  s.setDefault("sensor.kubernetes.runtime", "containerd");
  s.setDefault("sensor.kubernetes.cni_plugin", "flannel");
  s.setDefault("sensor.kubernetes.cluster_cidr", "10.42.0.0/16");
  s.setDefault("sensor.kubernetes.service_cidr", "10.43.0.0/16");
  s.setDefault("sensor.kubernetes.node_name", "");
  s.setDefault("sensor.kubernetes.kubelet_args",
               json::array({"eviction-hard=imagefs.available<1%,nodefs.available<1%",
                            "eviction-minimum-reclaim=imagefs.available=500Mi,nodefs.available=500Mi"}));
  s.setDefault("sensor.kubernetes.kube_proxy_args", json::array());
  s.setDefault("sensor.kubernetes.pull_images", false);
  s.setDefault("sensor.kubernetes.allow_ports", json::array());
  s.setDefault("sensor.release_channel", "");
  s.setDefault("sensor.bootstrap.credentials.container_registry", "");
  s.setDefault("sensor.bootstrap.credentials.registry_username", "");
  s.setDefault("sensor.bootstrap.credentials.registry_password", "");
  s.setDefault("sensor.api.kind", "sensor-api");
  s.setDefault("sensor.api.endpoint", "https://0.0.0.0:443");
  s.setDefault("sensor.api.ingress.listen_port", 80);
  s.setDefault("sensor.api.ingress.listen_port_ssl", 443);
  s.setDefault("sensor.management_interface.wait", false);
  s.setDefault("sensor.monitoring_interface.wait", false);
  s.setDefault("sensor.pairing.id", "");
  s.setDefault("sensor.pairing.http_proxy", "");
  s.setDefault("sensor.pairing.https_proxy", "");
  s.setDefault("sensor.pairing.no_proxy", "");
  s.setDefault("sensor.pairing.insecure", "");
  s.setDefault("sensor.ca_bundle", "");
  s.setDefault("sensor.use_napatech", false);
  s.setDefault("sensor.tailscale.auth_key", "");
}

}  // namespace sw
