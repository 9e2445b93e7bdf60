/*
 * Reads the settings and builds the complete Sensor from them, down to its API client and
 * installer. The port list and the two directories are checked first, so bad input ends the load
 * before any of the Sensor is filled in. Credentials and interfaces are read once and copied to
 * each place that holds them. The order at the end matters: secrets are registered with the log
 * before the client and the installer are created, and the installer is given the Kubernetes
 * record once it is filled.
 */
#include "settings/sensor_assembly.h"

#include "base/filesystem.h"
#include "base/host_path.h"
#include "base/log.h"
#include "host/os_facts.h"
#include "http/url.h"
#include "install/k3s_installer.h"
#include "install/rke2_installer.h"
#include "sensorapi/sensor_api.h"
#include "settings/allow_ports.h"

namespace sw {

Result<Sensor> newSensor(const SettingsStore& s) {
  // A key without a value becomes null, which decodes to an empty list and not to an error.
  auto ports = decodeAllowPorts(s.get("sensor.kubernetes.allow_ports").value_or(nullptr));
  if (!ports) {
    return fail(fatalError(
        fmt::format("error unmarshalling 'sensor.kubernetes.allow_ports' {}", ports.error().message())));
  }
  // Both directories land in root-run units and scripts (rendered, and as the installation script's
  // own unit), so they must be plain absolute paths.
  for (const char* key : {"sensor.kubernetes.install_dir", "sensor.kubernetes.bin_dir"}) {
    // The first bad path ends the load, before install_dir is joined into DataDir below.
    if (auto st = validateHostPath(key, s.getString(key)); !st) return fail(fatalError(st.error().message()));
  }
  std::string channel = s.getString("sensor.release_channel");
  // The schema's default is an empty text, so the fallback tests for emptiness, not for a missing
  // key.
  if (channel.empty()) channel = GetReleaseChannel();

  // Filled by position: registry, user name, password. All three are text, so a swap would compile
  // unnoticed.
  Credentials creds{s.getString("sensor.bootstrap.credentials.container_registry"),
                    s.getString("sensor.bootstrap.credentials.registry_username"),
                    s.getString("sensor.bootstrap.credentials.registry_password")};
  // Both interfaces are stored twice, in the Sensor and in its Kubernetes record. These are
  // separate copies: a later change to one does not reach the other.
  NetworkInterface mgmt{s.getString("sensor.management_interface.name"),
                        s.getBool("sensor.management_interface.wait")};
  NetworkInterface mon{s.getString("sensor.monitoring_interface.name"),
                       s.getBool("sensor.monitoring_interface.wait")};

  Sensor sensor;
  sensor.Bootstrap.Credentials = creds;

  // A reference, so the assignments below fill the Sensor itself.
  Kubernetes& k = sensor.Kubernetes;
  k.Install = s.getBool("sensor.kubernetes.install");
  k.Distro = s.getString("sensor.kubernetes.distro");
  k.Runtime = s.getString("sensor.kubernetes.runtime");
  k.CNIPlugin = s.getString("sensor.kubernetes.cni_plugin");
  k.ClusterCIDR = s.getString("sensor.kubernetes.cluster_cidr");
  k.ServiceCIDR = s.getString("sensor.kubernetes.service_cidr");
  k.ClusterDNS = s.getString("sensor.kubernetes.cluster_dns");
  k.BinDir = s.getString("sensor.kubernetes.bin_dir");
  // With the defaults this joins "/var/lib/rancher" and "k3s" into "/var/lib/rancher/k3s".
  k.DataDir = joinPath(s.getString("sensor.kubernetes.install_dir"), k.Distro);
  k.NodeName = s.getString("sensor.kubernetes.node_name");
  k.KubeletArgs = s.getStringList("sensor.kubernetes.kubelet_args");
  k.KubeProxyArgs = s.getStringList("sensor.kubernetes.kube_proxy_args");
  k.PullImages = s.getBool("sensor.kubernetes.pull_images");
  k.AllowPorts = *ports;
  k.ManagementInterface = mgmt;
  k.MonitoringInterface = mon;
  k.RegistryConfig.Credentials = creds;
  k.RegistryConfig.ReleaseChannel = channel;

  sensor.API.Password = s.getString("sensor.api.password");
  sensor.API.Endpoint = s.getString("sensor.api.endpoint");
  sensor.API.Kind = s.getString("sensor.api.kind");
  sensor.API.Ingress.ListenPort = s.getInt("sensor.api.ingress.listen_port");
  sensor.API.Ingress.ListenPortSSL = s.getInt("sensor.api.ingress.listen_port_ssl");
  sensor.ManagementInterface = mgmt;
  sensor.MonitoringInterface = mon;

  Pairing& p = sensor.Pairing;
  p.APIURL = s.getString("sensor.pairing.api_url");
  p.ID = s.getString("sensor.pairing.id");
  p.Token = s.getString("sensor.pairing.token");
  p.HTTPProxy = s.getString("sensor.pairing.http_proxy");
  p.HTTPSProxy = s.getString("sensor.pairing.https_proxy");
  p.NoProxy = s.getString("sensor.pairing.no_proxy");
  p.URL = s.getString("sensor.pairing.url");
  // The schema's default for this boolean is an empty text, which reads as false.
  p.Insecure = s.getBool("sensor.pairing.insecure");

  // The top-level key is the one read; the schema also lists `sensor.tailscale.auth_key`, which
  // has no effect here.
  sensor.Tailscale.AuthKey = s.getString("tailscale.auth_key");
  sensor.CABundle = s.getString("sensor.ca_bundle");
  sensor.UseNapatech = s.getBool("sensor.use_napatech");
  // Nothing the tool logs from here on may carry these: the passwords, the pairing token, the Tailscale
  // key (or the path of its file, which is harmless to hide) and a password written into the endpoint URL.
  for (const auto& secret : {sensor.API.Password, creds.RegistryPassword, p.Token, sensor.Tailscale.AuthKey,
                             userInfoPassword(sensor.API.Endpoint)}) {
    log::addSecret(secret);
  }
  // The status report reaches the API through this pointer and reports an error when it is null.
  sensor.SensorAPIClient = NewSensorAPI(sensor.API.Endpoint, sensor.API.Password);

  // The match is exact. Another distro name raises no error here and leaves Installer at its
  // default, so code using it must allow for that.
  if (k.Distro == "k3s") {
    sensor.Installer =
        newK3SInstaller("sensor", creds.ContainerRegistry, creds.RegistryUsername, creds.RegistryPassword, k);
  } else if (k.Distro == "rke2") {
    sensor.Installer =
        newRKE2Installer(creds.ContainerRegistry, creds.RegistryUsername, creds.RegistryPassword, k);
  }
  return sensor;
}

}  // namespace sw
