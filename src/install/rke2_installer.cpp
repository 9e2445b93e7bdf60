/*
 * Installs RKE2 from embedded payloads, starts it, waits until it answers, and can stop or purge
 * it. BootstrapSystem checks its payloads and archives, then migrates from a running K3s, resumes
 * an interrupted migration or calls bootstrap for a fresh install. bootstrap puts configuration,
 * executable, images and scripts in place before it starts the service. The methods share
 * KubeInstallConfig, which supplies paths and the service manager, and Config, which becomes
 * config.yaml; newRKE2Installer fills both and must come first. Purge takes the installation apart
 * in an order that lets an interrupted run be repeated.
 */
#include "install/rke2_installer.h"

#include "base/command.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/text_template.h"
#include "base/yaml.h"
#include "host/interface_addr.h"
#include "host/os_facts.h"
#include "install/archive_check.h"
#include "install/k3s_installer.h"
#include "install/migration.h"
#include "install/payloads.h"
#include "install/registry.h"
#include "install/sensor_cluster.h"
#include "install/stop_purge.h"
#include "kube/host_path_volumes.h"
#include "kube/kube_api_client.h"

namespace sw {

std::string RKE2Installer::binDir() const { return KubeInstallConfig->Kubernetes.BinDir; }
std::string RKE2Installer::dataDir() const { return KubeInstallConfig->Kubernetes.DataDir; }

// Built anew from the current settings on each call. The runtime image copy, the symlinks and the
// final load all go through it, so they agree on the images directory.
ImageProvisioner RKE2Installer::images() const {
  const Kubernetes& k = KubeInstallConfig->Kubernetes;
  return ImageProvisioner{
      .distro = "rke2", .binDir = k.BinDir, .dataDir = k.DataDir, .pullImages = k.PullImages};
}

// valuesContent is a block string holding YAML of its own, so the lines under it must stay
// indented deeper than that key. The controller takes no host ports; it is reached through a
// LoadBalancer service, which relies on the service load balancer that newRKE2Installer enables.
// The node ports lie within the default Kubernetes range of 30000 to 32767.
std::string nginxHelmChartConfig() {
  return "---\n"
         "apiVersion: helm.cattle.io/v1\n"
         "kind: HelmChartConfig\n"
         "metadata:\n"
         "  name: rke2-ingress-nginx\n"
         "  namespace: kube-system\n"
         "spec:\n"
         "  valuesContent: |-\n"
         "    controller:\n"
         "      watchIngressWithoutClass: false\n"
         "      allowSnippetAnnotations: true\n"
         "      hostPort:\n"
         "        enabled: false\n"
         "      publishService:\n"
         "        enabled: true\n"
         "      service:\n"
         "        enabled: true\n"
         "        type: LoadBalancer\n"
         "        nodePorts:\n"
         "          http: 30480\n"
         "          https: 30443\n";
}

// For kubectl the script's command is KUBECONFIG="${KUBECONFIG:-/etc/rancher/rke2/rke2.yaml}" exec
// "<DataDir>/bin/kubectl" "$@". A value the caller has set wins, while an unset or empty one falls
// back. exec replaces the shell, so signals and the exit status are those of the tool itself.
Result<std::string> wrapperScript(const std::string& command, const std::string& dataDir) {
  std::string var = command == "kubectl" ? "KUBECONFIG" : "CRI_CONFIG_FILE";
  // The crictl path carries a DataDir action of its own; it is resolved because the fallback is
  // joined into the template before rendering.
  std::string fallback = command == "kubectl" ? kRKE2Kubeconfig : "{{.DataDir}}/agent/etc/crictl.yaml";
  std::string tmpl = "#!/bin/bash\n\n" + var + "=\"${" + var + ":-" + fallback +
                     "}\" exec \"{{.DataDir}}/bin/" + command + "\" \"$@\"\n";
  return renderTemplate(command, tmpl, {{"DataDir", dataDir}});
}

Status RKE2Installer::BootstrapSystem(const std::string& archive) {
  if (auto st = payloads::requireRKE2(); !st) return st;
  // RKE2 only logs an archive it cannot import: a bad one is refused here, before K3s or RKE2 is touched.
  if (auto st = checkImageArchives({archive, kRKE2CoreArchive, kRKE2CanalArchive}); !st) return st;
  // Any answer but a running K3s's executable means a fresh installation.
  auto k3s = getK3S(binDir());
  if (!k3s) {
    // A fatal error is passed on, since it leaves open whether K3s is there; the others lead on to
    // the check for an unfinished migration.
    if (k3s.error().fatal()) return fail(k3s.error());
    // A migration that stopped K3s and then died holds the cluster only in its snapshot: a fresh RKE2
    // would silently drop the Sensor's objects, so that migration is finished instead.
    auto marker = unfinishedMigration();
    // A marker that cannot be read stops the install: going on as if there were none could drop
    // the cluster held in the snapshot.
    if (!marker) return fail(marker.error());
    if (*marker) {
      log::warn("resuming the interrupted migration from k3s with snapshot {}", (*marker)->snapshot);
      // The first star opens the Result and the second the optional inside it; the marker is moved
      // out and not used again here.
      return resumeMigration(*this, std::move(**marker), archive);
    }
    return bootstrap(archive);
  }
  log::info("migrating from k3s backend to rke2");
  return migrateFromK3s(*this, *k3s, archive);
}

// The order matters: the files must be there before start, because RKE2 reads its configuration
// and manifests as it comes up, and copyRKE2RuntimeImage must precede setupSymlinks, because it
// creates the directory the links go into. There is no rollback: a failure leaves the files
// written so far.
Status RKE2Installer::bootstrap(const std::string& archive) {
  // The node address comes from the management interface: an interface that is missing (or never comes
  // up while waited for) ends the install here, before the first file is written.
  const NetworkInterface& mgmt = KubeInstallConfig->Kubernetes.ManagementInterface;
  if (!mgmt.Name.empty()) {
    // Only success counts here; writeConfig looks the address up again and stores it.
    if (auto addr = GetInterfaceIP4Addr(mgmt.Name, mgmt.Wait); !addr) return fail(addr.error());
  }
  if (auto st = writeRegistryConfig(KubeInstallConfig->Kubernetes); !st) return st;
  if (auto st = writeConfig(); !st) return st;
  if (auto st = writeNginxHelmChartConfig(); !st) return st;
  if (auto st = copyRKE2(); !st) return st;
  if (auto st = copyRKE2RuntimeImage(); !st) return st;
  if (auto st = setupSymlinks(archive); !st) return st;
  if (auto st = writeStopScript(); !st) return fail(wrap("error writing file", st.error()));
  if (auto st = KubeInstallConfig->ServiceManager->WriteServiceFile(); !st) {
    return fail(fmt::format("error writing service file: {}", st.error().message()));
  }
  if (auto st = writeWrapperScripts(); !st) return st;
  if (auto st = start(); !st) return st;
  // Reached only after start has seen the node pass its readiness check.
  if (auto st = images().loadImages(); !st) return fail(wrap("failed to load images", st.error()));
  return {};
}

Status RKE2Installer::writeConfig() {
  const NetworkInterface& mgmt = KubeInstallConfig->Kubernetes.ManagementInterface;
  // Without a management interface name, NodeIP and NodeExternalIP keep whatever Config already
  // holds.
  if (!mgmt.Name.empty()) {
    auto addr = GetInterfaceIP4Addr(mgmt.Name, mgmt.Wait);
    if (!addr) return fail(addr.error());
    Config.NodeIP = *addr;
    Config.NodeExternalIP = *addr;
  }
  // An ordered object together with sortKeys off keeps the keys in the file in the order entries()
  // gives them. A key that came twice would keep its first place and take the last value.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : Config.entries()) doc[key] = value;
  if (auto st = fs().mkdirAll(kRKE2ConfigDir, 0755); !st) return st;
  // After a migration the file holds the cluster tokens.
  if (auto st = fs().writeFile(kRKE2ConfigPath, yaml::emit(doc, {.indent = 2, .sortKeys = false}), 0600); !st)
    return st;
  log::info("configured {}", kRKE2ConfigPath);
  return {};
}

// RKE2 applies the manifests it finds in server/manifests under its data directory, which is how
// this override reaches the ingress chart.
Status RKE2Installer::writeNginxHelmChartConfig() {
  std::string dir = joinPath(dataDir(), "server/manifests");
  if (auto st = fs().mkdirAll(dir, 0755); !st) return st;
  std::string path = joinPath(dir, "rke2-ingress-nginx-config.yaml");
  if (auto st = fs().writeFile(path, nginxHelmChartConfig(), 0644); !st) return st;
  log::info("configured {}\n", path);
  return {};
}

Status RKE2Installer::copyRKE2() {
  std::string path = joinPath(binDir(), "rke2");
  // Removed first: a running executable cannot be rewritten in place.
  if (fs().exists(path)) {
    if (auto st = fs().removeAll(path); !st)
      return fail(wrap(fmt::format("error removing previous {}", path), st.error()));
  }
  if (auto st = payloads::install(payloads::rke2Executable(), path, 0755); !st) {
    return fail(wrap(fmt::format("error writing file {}", path), st.error()));
  }
  log::info("installed rke2 to {}", path);
  return {};
}

Status RKE2Installer::copyRKE2RuntimeImage() {
  std::string dir = images().imagesDir();
  if (auto st = fs().mkdirAll(dir, 0755); !st) return st;
  std::string path = joinPath(dir, "rke2-runtime.tar.zst");
  if (auto st = payloads::install(payloads::rke2RuntimeImage(), path, 0644); !st) return st;
  log::info("copied {} to {}", "rke2-runtime.tar.zst", path);
  return {};
}

Status RKE2Installer::setupSymlinks(const std::string& archive) {
  std::string dir = images().imagesDir();
  if (!archive.empty()) {
    // The link has a fixed name whatever the archive is called, so a file named bundle.tar.zst is
    // still linked as images.tar.zst. An empty archive path makes no link.
    if (auto st = KubeInstallConfig->createSymlink(archive, joinPath(dir, "images.tar.zst")); !st) return st;
  }
  for (const char* source : {kRKE2CoreArchive, kRKE2CanalArchive}) {
    // The core and canal archives are optional: an absent one is skipped without an error. A
    // present one keeps its own file name in the images directory.
    if (!fs().exists(source)) continue;
    if (auto st = KubeInstallConfig->createSymlink(source, joinPath(dir, baseName(source))); !st) return st;
  }
  return {};
}

Status RKE2Installer::writeStopScript() {
  auto os = DetectOS();
  if (!os) return fail("could not detect OS");
  if (os->id == kApplianceOSID) {
    // The appliance's runit finish script runs only the K3s cluster stop script; no RKE2 counterpart
    // exists for it yet, so nothing is written and the operator is warned.
    log::warn("stop script support not implemented for dorvan/rke2 yet");
    return {};
  }
  if (auto st = fs().mkdirAll(binDir(), 0755); !st)
    return fail(wrap(fmt::format("error creating {}", binDir()), st.error()));
  // Stop builds the same path from the same bin directory, so the name must change in both places
  // together.
  std::string path = joinPath(binDir(), "rke2-killall.sh");
  if (auto st = payloads::install(payloads::rke2KillAllScript(), path, 0755); !st) {
    return fail(wrap(fmt::format("error writing {}", path), st.error()));
  }
  return {};
}

Status RKE2Installer::writeWrapperScripts() {
  for (const char* command : {"kubectl", "ctr", "crictl"}) {
    if (auto st = fs().mkdirAll(kWrapperDir, 0755); !st) return st;
    // Rendered before the file is opened for writing, so a template error leaves an existing
    // wrapper alone.
    auto text = wrapperScript(command, dataDir());
    if (!text) return fail(wrap("failed to execuate template", text.error()));
    std::string path = joinPath(kWrapperDir, command);
    if (auto st = fs().writeFile(path, *text, 0755); !st) return st;
    log::info("configured {}", path);
  }
  return {};
}

Status RKE2Installer::removePasswordFile() {
  std::string path = joinPath(dataDir(), "server/cred/passwd");
  // An absent file counts as success, since start calls this before every restart and a fresh data
  // directory has none.
  if (!fs().exists(path)) return {};
  log::debug("{} exists, removing it", path);
  return fs().removeAll(path);
}

Status RKE2Installer::start() {
  if (auto st = removePasswordFile(); !st) return st;
  log::info("starting/restarting rke2");
  // A restart also makes an RKE2 that is already running take up the new executable and
  // configuration. Enabling follows, so a service that fails to restart is not enabled here; the
  // wait for readiness comes last.
  if (auto st = KubeInstallConfig->ServiceManager->Restart(); !st) return st;
  if (auto st = KubeInstallConfig->ServiceManager->Enable(); !st) return st;
  if (auto st = isReady(); !st) return st;
  log::debug("rke2 is running");
  return {};
}

// Calls the kubectl in the data directory with an explicit kubeconfig, so neither the wrapper
// script nor a KUBECONFIG in the environment plays a part. RKE2 unpacks that kubectl itself while
// starting, so early attempts can fail just because it is not there yet.
Status RKE2Installer::readinessAttempt() const {
  return nodeReadinessAttempt(
      kRKE2Kubeconfig, Command{.program = joinPath(dataDir(), "bin/kubectl"),
                               .args = {std::string("--kubeconfig=") + kRKE2Kubeconfig, "get", "nodes"}});
}

// The wait is bounded by kReadyAttempts with kReadyPause between tries. Failed tries are logged at
// debug level only, and the error left at the end is wrapped and returned.
Status RKE2Installer::isReady() const {
  log::debug("waiting for rke2 to be ready");
  auto st = retryReporting(
      "rke2 to be ready", kReadyAttempts, kReadyPause, [&] { return readinessAttempt(); },
      [](int, const Error&) { log::debug("waiting for rke2 to be ready..."); });
  if (!st) return fail(wrap("could not start rke2", st.error()));
  return {};
}

Status RKE2Installer::Stop() {
  return stopDistribution(*KubeInstallConfig->ServiceManager,
                          {"rke2", joinPath(binDir(), "rke2-killall.sh")});
}

Status RKE2Installer::Purge() {
  // Has to come before anything is removed: the kubeconfig it is given lies under /etc/rancher,
  // which is deleted below. The volumes it returns are held until finishPurge.
  auto purge = beginPurge(kRKE2Kubeconfig);
  if (!purge) return fail(purge.error());
  // An unfinished migration's marker would make the next bootstrap restore an old snapshot over a fresh
  // RKE2: it goes first, so a purge cut short anywhere still leaves a plain reinstall behind.
  if (auto st = clearMigrationMarker(); !st) return st;
  std::string exe = joinPath(binDir(), "rke2");
  // The executable goes last: a rerun after an interrupted purge that finds it gone has only the volumes
  // left to remove.
  if (!purge->resumed || fs().exists(exe)) {
    // Stopped before its directories go, since running pods and the kubelet would still be using
    // and mounting paths beneath them.
    if (auto st = Stop(); !st) return fail(wrap("error stopping rke2 service", st.error()));
    // The kubelet directory beside the data directory goes too: for /var/lib/rancher/rke2 that is
    // /var/lib/rancher/kubelet. Removing /etc/rancher takes config.yaml, registries.yaml and the
    // kubeconfig with it.
    for (const std::string& path :
         {std::string("/etc/rancher"), std::string("/etc/cni"), std::string("/opt/cni/bin"),
          std::string("/var/lib/kubelet"), joinPath(dirName(dataDir()), "kubelet"), dataDir()}) {
      log::info("removing {}", path);
      if (auto st = fs().removeAll(path); !st)
        return fail(wrap(fmt::format("could not remove directory {}", path), st.error()));
    }
    // Disabled while its service file still exists; the file is removed only afterwards.
    if (auto st = KubeInstallConfig->ServiceManager->Disable(); !st)
      return fail(wrap("error disabling rke2 service", st.error()));
    log::info("removing rke2-server service file");
    if (auto st = KubeInstallConfig->ServiceManager->RemoveServiceFile(); !st) {
      return fail(wrap("error removing rke2 service file", st.error()));
    }
    log::info("removing {}", exe);
    if (auto st = fs().removeAll(exe); !st)
      return fail(wrap(fmt::format("error removing {}", exe), st.error()));
  }
  return finishPurge(purge->volumes);
}

Status RKE2Installer::InstallAndOrStart(const std::string& archive) {
  return fail("cannot run InstallAndOrStart: no installer is set");
}

std::shared_ptr<RKE2Installer> newRKE2Installer(const std::string& registry, const std::string& user,
                                                const std::string& password, const Kubernetes& kube) {
  auto config = std::make_shared<sw::KubeInstallConfig>();
  // The service runs the executable at the path where copyRKE2 puts it, BinDir/rke2, so the two
  // must be changed together.
  config->ServiceManager = NewServiceManager("rke2-server", joinPath(kube.BinDir, "rke2"), kube.DataDir);
  config->Bootstrap.Credentials = Credentials{registry, user, password};
  // The settings are copied, so later changes to the caller's record have no effect here. DataDir
  // ends up in two places, this copy for the installer's own paths and Config for config.yaml, and
  // they must stay equal.
  config->Kubernetes = kube;

  auto installer = std::make_shared<RKE2Installer>();
  installer->KubeInstallConfig = std::move(config);
  RKE2InstallerConfig& c = installer->Config;
  c.KubeletArg = kube.KubeletArgs;
  c.ClusterCIDR = kube.ClusterCIDR;
  c.ServiceCIDR = kube.ServiceCIDR;
  c.SecretsEncryption = true;
  // The ingress controller's LoadBalancer service from nginxHelmChartConfig depends on this to get
  // an address on the node.
  c.EnableServiceLb = true;
  // The administrator kubeconfig that RKE2 writes is readable by its owner only.
  c.WriteKubeConfigMode = "0600";
  c.DataDir = kube.DataDir;
  c.ClusterInit = false;
  c.ClusterDNS = kube.ClusterDNS;
  c.KubeProxyArg = kube.KubeProxyArgs;
  c.NodeName = kube.NodeName;
  return installer;
}

}  // namespace sw
