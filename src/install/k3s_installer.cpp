/*
 * Installs, configures, starts and removes a single-node K3s on this host. An install checks the
 * image archives, links them, writes the configuration, executable, service file and scripts,
 * starts the service and waits for it, then loads and tags images; a purge stops K3s, runs its
 * uninstall script and removes the volumes noted at the start. The steps share the cluster
 * settings and service manager in KubeInstallConfig, which must be set before an install or a
 * purge, and Config, the source of config.yaml. A step that fails ends the run and leaves the
 * earlier steps' files in place.
 */
#include "install/k3s_installer.h"

#include <sstream>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/host_path.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/text_template.h"
#include "base/yaml.h"
#include "host/interface_addr.h"
#include "host/os_facts.h"
#include "install/archive_check.h"
#include "install/images.h"
#include "install/migration.h"
#include "install/payloads.h"
#include "install/registry.h"
#include "install/sensor_cluster.h"
#include "install/stop_purge.h"
#include "kube/host_path_volumes.h"
#include "kube/kube_api_client.h"

namespace sw {
namespace {

// A failed detection counts as "not the appliance" here, whereas writeConfig and writeStopScript
// report it as an error.
bool onAppliance() {
  auto os = DetectOS();
  return os && os->id == kApplianceOSID;
}

}  // namespace

std::string K3SInstaller::binDir() const { return KubeInstallConfig->Kubernetes.BinDir; }
std::string K3SInstaller::k3sPath() const { return joinPath(binDir(), "k3s"); }

// Built afresh from the current settings on each call, so a change to Kubernetes shows in the next
// call; an empty Distro means "k3s".
ImageProvisioner K3SInstaller::images() const {
  const Kubernetes& k = KubeInstallConfig->Kubernetes;
  return ImageProvisioner{.distro = k.Distro.empty() ? "k3s" : k.Distro,
                          .binDir = k.BinDir,
                          .dataDir = k.DataDir,
                          .pullImages = k.PullImages};
}

Status K3SInstaller::BootstrapSystem(const std::string& archive) {
  const Kubernetes& k = KubeInstallConfig->Kubernetes;
  log::info("container runtime: {}", k.Runtime);
  log::info("install k3s: {}", k.Install);
  // K3s only logs an archive it cannot import: a bad one is refused here, before anything changes.
  if (auto st = checkImageArchives({archive, kK3SAirgapArchive}); !st) return st;
  return bootstrap(archive);
}

// The order matters: the archives are linked and the configuration written before start(), because
// K3s reads both as it comes up, and start() runs the k3s.sh that copyK3S puts in place. With
// Install false, K3s is managed elsewhere, so only the links, the image load and the tag are done.
// Calling this directly skips the archive check in BootstrapSystem.
Status K3SInstaller::bootstrap(const std::string& archive) {
  const Kubernetes& k = KubeInstallConfig->Kubernetes;
  if (auto st = setupSymlinks(archive); !st) return st;
  if (k.Install) {
    if (auto st = writeRegistryConfig(k); !st) return st;
    if (auto st = writeConfig(); !st) return st;
    if (auto st = copyK3S(); !st) return st;
    if (auto st = KubeInstallConfig->ServiceManager->WriteServiceFile(); !st) return st;
    if (auto st = writeStopScript(); !st) return st;
    if (auto st = start(); !st) return st;
  }
  if (auto st = images().loadImages(); !st) return fail(wrap("failed to load images", st.error()));
  return tagBusyBoxImage();
}

Status K3SInstaller::setupSymlinks(const std::string& archive) {
  std::string dir = images().imagesDir();
  if (!archive.empty()) {
    if (auto st = KubeInstallConfig->createSymlink(archive, joinPath(dir, "images.tar.zst")); !st) return st;
  }
  // The airgap archive is optional, so it is looked for first: createSymlink reports a missing
  // source as an error. An archive named by the caller gets no such check and must exist.
  if (fs().exists(kK3SAirgapArchive)) {
    if (auto st =
            KubeInstallConfig->createSymlink(kK3SAirgapArchive, joinPath(dir, "k3s-airgap-images.tar.zst"));
        !st)
      return st;
  }
  return {};
}

Status K3SInstaller::writeConfig() {
  // Works on a copy, so the address found below goes into the file and the log but never back into
  // Config; a later call looks it up again.
  K3SInstallerConfig c = Config;
  auto os = DetectOS();
  if (!os) return fail(os.error());
  const NetworkInterface& mgmt = KubeInstallConfig->Kubernetes.ManagementInterface;
  if (os->id == kApplianceOSID) {
    log::warn("dorvan detected, not setting nodeip and nodexternalip");
  } else if (!mgmt.Name.empty()) {
    auto addr = GetInterfaceIP4Addr(mgmt.Name, mgmt.Wait);
    if (!addr) return fail(addr.error());
    c.NodeIP = *addr;
    c.NodeExternalIP = *addr;
  }
  // An ordered object with sorting off keeps the keys in the order entries() gives; a plain
  // nlohmann::json object would sort them by name.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : c.entries()) doc[key] = value;
  if (auto st = fs().mkdirAll(kK3SConfigDir, 0755); !st) return st;
  if (auto st = fs().writeFile(kK3SConfigPath, yaml::emit(doc, {.indent = 2, .sortKeys = false}), 0700); !st)
    return st;
  log::debug("{} configured with the following\n:{}", kK3SConfigPath, c.goString());
  return {};
}

Status K3SInstaller::copyK3S() {
  const Kubernetes& k = KubeInstallConfig->Kubernetes;
  log::info("k3s bin dir: {}", binDir());
  if (auto st = fs().mkdirAll(binDir(), 0755); !st) return st;
  if (auto st = payloads::install(payloads::k3sExecutable(), k3sPath(), 0755); !st) return st;
  log::info("installed k3s to {}", k3sPath());

  payloads::Payload script = payloads::k3sInstallScript();
  // The script's other directories sit beside the data directory: a DataDir of
  // /var/lib/rancher/k3s gives /var/lib/rancher/kubelet and /var/lib/rancher/cni.
  std::string parent = dirName(k.DataDir);
  // The kubelet keeps its pods' mounts under its own root, which is not the one beside the data
  // directory: the kill-all and uninstall scripts must clean both.
  auto kubeletDir = kubeletRootDir(Config.KubeletArg);
  if (!kubeletDir) return fail(wrap("failed to execute template", kubeletDir.error()));
  auto text = renderTemplate("k3s.sh", script.data,
                             {{"DataDir", k.DataDir},
                              {"KubletRootDir", joinPath(parent, "kubelet")},
                              {"KubeletDir", *kubeletDir},
                              {"CNIDataDir", joinPath(parent, "cni")}});
  if (!text) return fail(wrap("failed to execute template", text.error()));
  std::string path = joinPath(binDir(), "k3s.sh");
  script.data = *text;
  if (auto st = payloads::install(script, path, 0755); !st) return st;
  log::info("installed k3s.sh to {}", path);
  return {};
}

Status K3SInstaller::writeStopScript() {
  auto os = DetectOS();
  if (!os) return fail("could not detect OS");
  // Only the appliance gets a stop script; elsewhere the step succeeds without writing anything.
  if (os->id != kApplianceOSID) return {};
  if (auto st = payloads::install(payloads::applianceStopScript(), kApplianceStopScript, 0755); !st) {
    return fail(wrap(fmt::format("error writing {}", kApplianceStopScript), st.error()));
  }
  return {};
}

std::vector<std::string> K3SInstaller::installEnvironment() const {
  // The script runs as root and finds its tools on PATH: the tool's own search rule, so an unset, empty or
  // relative PATH never makes it run what the working directory holds.
  std::vector<std::string> env = {
      "INSTALL_K3S_SELINUX_WARN=true",     "INSTALL_K3S_SKIP_DOWNLOAD=true",
      "INSTALL_K3S_SKIP_SELINUX_RPM=true", "INSTALL_K3S_SKIP_START=true",
      "INSTALL_K3S_BIN_DIR=" + binDir(),   "PATH=" + binDir() + ":" + searchPath(),
  };
  // On the appliance the script is also told not to enable the service, so installing K3s does not
  // by itself make it start at boot.
  if (onAppliance()) env.push_back("INSTALL_K3S_SKIP_ENABLE=true");
  return env;
}

// Runs the install script, which is told not to start K3s, and then restarts the service itself. A
// restart serves a first install and a repeated one alike: a K3s already running picks up the new
// executable and configuration. The script's output goes into the error, as it is the only account
// of what went wrong.
Status K3SInstaller::start() {
  Command script{.program = joinPath(binDir(), "k3s.sh"),
                 .args = KubeInstallConfig->Kubernetes.CommandArgs,
                 .env = installEnvironment(),
                 .combineOutput = true};
  CommandOutput out = runner().run(script);
  if (!out.status) {
    return fail(wrapText(fmt::format("could not install k3s: {}: {}", out.status.error().message(), out.out),
                         out.status.error()));
  }
  log::info("starting/restarting k3s");
  if (auto st = KubeInstallConfig->ServiceManager->Restart(); !st) return st;
  if (auto st = isReady(); !st) return st;
  log::info("k3s is running");
  return {};
}

Status K3SInstaller::readinessAttempt() const {
  return nodeReadinessAttempt(kK3SKubeconfig,
                              Command{.program = k3sPath(), .args = {"kubectl", "get", "nodes"}});
}

// The checks run in order and the first failure ends the attempt, so its error names what is still
// missing. The function does not wait; isReady calls it repeatedly through readinessAttempt.
Status nodeReadinessAttempt(const std::string& kubeconfig, Command getNodes) {
  log::debug("checking for {}", kubeconfig);
  if (auto st = fs().stat(kubeconfig); !st) {
    return fail(wrap(fmt::format("{} does not exist", kubeconfig), st.error()));
  }
  log::debug("checking to see if node is ready");
  // Brings kubectl's error output into the text reported below.
  getNodes.combineOutput = true;
  CommandOutput out = runner().run(getNodes);
  if (!out.status) {
    return fail(wrapText(
        fmt::format("error running 'kubectl get nodes': {}: {}", out.status.error().message(), out.out),
        out.status.error()));
  }
  if (!nodeTableShowsReady(out.out)) return fail("node not ready");
  // The client is made only to learn whether containerd can be reached, and is dropped at once.
  auto client = newContainerDClient();
  if (!client) return fail(wrap(fmt::format("waiting for {}", kContainerdSocket), client.error()));
  return {};
}

// With Install false this succeeds without looking at anything, which is why the migration sets
// Install to true on the installer it builds before it waits here.
Status K3SInstaller::isReady() const {
  if (!KubeInstallConfig->Kubernetes.Install) {
    log::debug("k3s installation not managed by sablewirectl, assuming k3s is ready");
    return {};
  }
  auto st = retryReporting(
      "k3s to be ready", kReadyAttempts, kReadyPause, [&] { return readinessAttempt(); },
      [](int, const Error&) { log::debug("waiting for k3s to be ready"); });
  if (!st) return fail(wrap("could not start k3s", st.error()));
  return {};
}

// A failed tag is only logged, so it never fails an install whose K3s is already running.
Status K3SInstaller::tagBusyBoxImage() {
  log::debug("tagging {} as {}", kBusyBoxSource, kBusyBoxTarget);
  CommandOutput out = runner().run(Command{.program = k3sPath(),
                                           .args = {"ctr", "images", "tag", kBusyBoxSource, kBusyBoxTarget},
                                           .combineOutput = true});
  if (!out.status) log::warn("{}: {}", out.status.error().message(), out.out);
  return {};
}

// Scans all the arguments, so a later root-dir replaces an earlier one. For
// "--root-dir=/data/kubelet" the dashes are dropped, the name before the "=" is "root-dir", and
// the result is "/data/kubelet". An argument without "=" is passed over, even if it is root-dir.
Result<std::string> kubeletRootDir(const std::vector<std::string>& kubeletArgs) {
  std::string root = kDefaultKubeletRoot;
  for (const std::string& arg : kubeletArgs) {
    std::string_view a = arg;
    while (!a.empty() && a.front() == '-') a.remove_prefix(1);
    size_t eq = a.find('=');
    if (eq == std::string_view::npos || a.substr(0, eq) != "root-dir") continue;
    root = std::string(a.substr(eq + 1));
  }
  if (auto st = validateHostPath("kubelet root-dir", root); !st) return fail(st.error());
  std::string clean = cleanPath(root);
  // The value must already be in its clean form, since it is returned as given and goes into the
  // scripts: "/data/../kubelet" is refused for changing when cleaned, and "/data" for having "/"
  // as its parent.
  if (clean != root || clean == "/" || dirName(clean) == "/") {
    return fail(
        fmt::format("invalid kubelet root-dir \"{}\": not a plain path below a top-level directory", root));
  }
  return root;
}

// Splits each line on white space and looks at the STATUS column. One ready node is enough. Empty
// output, or a table with no ready node, gives false.
bool nodeTableShowsReady(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  bool header = true;
  int statusColumn = 1;
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::vector<std::string> fields;
    for (std::string f; cols >> f;) fields.push_back(f);
    if (fields.empty()) continue;
    if (header) {
      header = false;
      // A first line that does not begin with NAME is treated as a node, with the status in the
      // second column: "node1 Ready" counts even without a heading.
      if (fields[0] == "NAME") {
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i] == "STATUS") statusColumn = static_cast<int>(i);
        }
        continue;
      }
    }
    if (static_cast<int>(fields.size()) <= statusColumn) continue;
    // "Ready,SchedulingDisabled": a cordoned node is ready all the same.
    const std::string& status = fields[statusColumn];
    // Compares the whole word before the first comma, so "NotReady" does not match; without a
    // comma, substr takes the entire field.
    if (status.substr(0, status.find(',')) == "Ready") return true;
  }
  return false;
}

Status K3SInstaller::InstallAndOrStart(const std::string& archive) {
  return fail("cannot run InstallAndOrStart: no installer is set");
}
// Names the kill-all script by its full path in this installation's bin directory, where the
// migration searches PATH for it.
Status K3SInstaller::Stop() {
  return stopDistribution(*KubeInstallConfig->ServiceManager, {"k3s", joinPath(binDir(), "k3s-killall.sh")});
}

// beginPurge comes first because the volumes to remove must be known before the uninstall script
// takes the cluster away. They are removed last, once K3s no longer runs.
Status K3SInstaller::Purge() {
  auto purge = beginPurge(kK3SKubeconfig);
  if (!purge) return fail(purge.error());
  std::string uninstall = joinPath(binDir(), "k3s-uninstall.sh");
  // A rerun after an interrupted purge whose uninstall script has already done its work (it removes the
  // executable, then itself): only the volumes are left to remove.
  bool removed = purge->resumed && !fs().exists(uninstall) && !fs().exists(joinPath(binDir(), "k3s"));
  if (!removed) {
    if (auto st = Stop(); !st) return fail(wrap("problem stopping k3s", st.error()));
    // With no uninstall script there is nothing to run: the purge ends here after the stop, its
    // record is dropped and the volumes stay.
    if (!fs().exists(uninstall)) return dropPurgeRecord();
    // A migration marker names this installation's tokens and snapshot: it goes with them.
    if (auto st = clearMigrationMarker(); !st) return st;
    CommandOutput out = runner().run(Command{.program = uninstall, .combineOutput = true});
    if (!out.status) {
      return fail(wrapText(fmt::format("problem removing k3s: {}: {}", out.status.error().message(), out.out),
                           out.status.error()));
    }
  }
  return finishPurge(purge->volumes);
}

// Kubernetes and Config each get their own copy of values such as the data directory. writeConfig
// reads Config while copyK3S and images() read Kubernetes, so a later change to one must be made
// in the other too. The node addresses stay empty here; writeConfig fills them from the management
// interface when one is named.
std::shared_ptr<K3SInstaller> newK3SInstaller(const std::string& deploymentType, const std::string& registry,
                                              const std::string& user, const std::string& password,
                                              const Kubernetes& kube) {
  auto config = std::make_shared<sw::KubeInstallConfig>();
  config->ServiceManager = NewServiceManager("k3s", joinPath(kube.BinDir, "k3s"), kube.DataDir);
  config->Bootstrap.Credentials = Credentials{registry, user, password};
  config->Kubernetes = kube;

  auto installer = std::make_shared<K3SInstaller>();
  installer->KubeInstallConfig = std::move(config);
  K3SInstallerConfig& c = installer->Config;
  c.KubeletArg = kube.KubeletArgs;
  c.ClusterCIDR = kube.ClusterCIDR;
  c.ServiceCIDR = kube.ServiceCIDR;
  c.Disable = {"traefik"};
  c.SecretsEncryption = true;
  c.SELinux = false;
  c.DataDir = kube.DataDir;
  c.ClusterInit = false;
  c.ClusterDNS = kube.ClusterDNS;
  c.KubeProxyArg = kube.KubeProxyArgs;
  c.NodeName = kube.NodeName;
  installer->DeploymentType = deploymentType;
  return installer;
}

}  // namespace sw
