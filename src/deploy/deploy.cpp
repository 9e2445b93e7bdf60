/*
 * Drives a deploy from host setup to a configured and paired Sensor. Control runs straight down
 * through Deploy: bootstrap the cluster, clear out old objects, parse and edit the bundle in
 * memory, apply it, wait for the core resources, then write the configuration. The order matters:
 * an upgrade's settings are read from the running Sensor API before the new manifest replaces
 * them, and old jobs must be gone before their successors are applied. A distribution other than
 * "k3s" is handled as RKE2 throughout. Failures of Tailscale, the network policy and the carried
 * configuration are logged and the deploy goes on.
 */
#include "deploy/deploy.h"

#include <set>

#include "base/json_text.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/yaml.h"
#include "deploy/bundle.h"
#include "deploy/configuration_exchange.h"
#include "deploy/connections.h"
#include "deploy/manifest_edits.h"
#include "deploy/network_policy.h"
#include "host/os_facts.h"
#include "install/kube_installer.h"
#include "install/payloads.h"
#include "install/sensor_cluster.h"
#include "kube/client_factory.h"
#include "kube/deletes.h"
#include "kube/kube_api_client.h"
#include "kube/literals.h"
#include "kube/resource_ops.h"
#include "kube/server_side_apply.h"
#include "kube/waits.h"
#include "sensorapi/sensor_api_client.h"

namespace sw {
namespace {

std::vector<std::string> jobNames(const nlohmann::json& list) {
  std::vector<std::string> names;
  if (!list.contains("items") || !list["items"].is_array()) return names;
  for (const auto& item : list["items"]) {
    if (item.contains("metadata") && item["metadata"].contains("name") &&
        item["metadata"]["name"].is_string())
      names.push_back(item["metadata"]["name"].get<std::string>());
  }
  return names;
}

// Keeps a failed request apart from a namespace without jobs: the first is an error, the second a
// success with no names.
Result<std::vector<std::string>> listJobs(KubeAPIClient& client, const std::string& ns) {
  auto jobs = GetJobs(client, ns);
  if (!jobs) return fail(jobs.error());
  return jobNames(*jobs);
}

// Success passes through unchanged. The error is copied first because the status is const and
// marking it changes it.
Status fatalStatus(const Status& st) {
  if (st) return st;
  Error e = st.error();
  return fail(e.markFatal());
}

}  // namespace

// GetConfiguration's text becomes an option map, which persistOptions writes over matching keys.
// Both steps that can fail come before the first write, so on error the manifest is exactly as it
// was passed in.
Status PersistConfig(Sensor& s, Manifest& m) {
  log::info("hydrating manifests with existing config values");
  auto text = GetConfiguration(s);
  if (!text) return fail(text.error());
  auto options = carriedOptions(*text);
  if (!options) return fail(options.error());
  persistOptions(m, *options);
  return {};
}

// Deploy waits for these right after the cleanup and before it applies its own manifest, so
// nothing from the bundle may be listed here.
std::vector<ResourceGroup> rke2SystemWaitList() {
  return {{"service",
           "kube-system",
           {"rke2-coredns-rke2-coredns", "rke2-ingress-nginx-controller",
            "rke2-ingress-nginx-controller-admission"}},
          {"daemonset", "kube-system", {"rke2-canal", "rke2-ingress-nginx-controller"}}};
}

// Used twice on K3s: before an upgrade's health check, and after the apply as the head of
// coreWaitList.
std::vector<ResourceGroup> ingressWaitList() {
  return {{"service", "ingress-nginx", {"ingress-nginx-controller-admission", "ingress-nginx-controller"}},
          {"deployment", "ingress-nginx", {"ingress-nginx-controller"}}};
}

// K3s gives five groups, with ingress first and the provisioner in kube-system; any other
// distribution gives three, with the provisioner in local-path-storage. sensor-core is left out on
// purpose: Deploy waits for it separately, once the configuration has been handed over.
std::vector<ResourceGroup> coreWaitList(const std::string& distro) {
  bool k3s = distro == "k3s";
  std::vector<ResourceGroup> groups;
  if (k3s) groups = ingressWaitList();
  groups.push_back({"deployment", k3s ? "kube-system" : "local-path-storage", {"local-path-provisioner"}});
  groups.push_back({"deployment",
                    "monitoring",
                    {"kube-prometheus-stack-operator", "kube-prometheus-stack-kube-state-metrics",
                     "kube-prometheus-stack-grafana"}});
  groups.push_back({"deployment", kSensorNamespace, {"sensor-operator", "zookeeper", "kafka", "sensor-api"}});
  return groups;
}

// Matches by substring, so generated suffixes do not matter. A name holding two of the parts is
// listed twice, for example "zkg-splunk-app"; cleanupImmutableJobs still waits for it once.
std::vector<std::string> selectSensorJobs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    for (const char* part : {"zkg", "splunk-app", "log-fs-run-expire"}) {
      if (n.find(part) != std::string::npos) out.push_back(n);
    }
  }
  return out;
}

Status cleanupImmutableJobs(KubeAPIClient& client) {
  // All three lists are read before anything is deleted, so a failed lookup leaves every job in
  // place.
  auto sensor = listJobs(client, kSensorNamespace);
  if (!sensor) {
    return fail(fatalError(
        fmt::format("problem retrieving {} jobs: {}", kSensorNamespace, sensor.error().message())));
  }
  auto ingress = listJobs(client, "ingress-nginx");
  if (!ingress)
    return fail(fatalError("problem retrieving ingress-nginx jobs: " + ingress.error().message()));
  auto monitoring = listJobs(client, "monitoring");
  if (!monitoring)
    return fail(fatalError("problem retrieving monitoring jobs: " + monitoring.error().message()));
  ResourceGroup s{"job", kSensorNamespace, selectSensorJobs(*sensor)};
  ResourceGroup i{"job", "ingress-nginx", {}};
  for (const auto& n : *ingress) {
    if (n.find("nginx") != std::string::npos) i.Names.push_back(n);
  }
  ResourceGroup m{"job", "monitoring", {}};
  for (const auto& n : *monitoring) {
    if (n.find("prometheus") != std::string::npos) m.Names.push_back(n);
  }
  if (auto st = deleteResources({s, i, m}, client); !st) return st;
  // The deletes are in the foreground: each job stays until its pods are gone, and the manifest applied
  // before then would land on the doomed job (unchanged: lost with it; changed: refused as immutable).
  std::set<std::pair<std::string, std::string>> waited;
  // The key includes the namespace because equal job names in two namespaces are different jobs.
  // Waits run one after another with a limit of 120 s each, so five stuck-then-finished jobs could
  // take close to 600 s in total.
  for (const auto* g : {&s, &i, &m}) {
    for (const auto& name : g->Names) {
      if (!waited.insert({g->Namespace, name}).second) continue;
      if (auto st = WaitForJobDeleted(client, g->Namespace, name, kJobDeletionWaitSeconds); !st) {
        return fail(fatalError(
            fmt::format("error waiting for job {}/{}: {}", g->Namespace, name, st.error().message())));
      }
    }
  }
  return {};
}

// Jobs go first, and a failure there leaves the other objects untouched. The cluster role and its
// binding are cluster-scoped in Kubernetes, so they carry no namespace.
Status preDeployCleanup(KubeAPIClient& client) {
  log::debug("pre-deployment cleanup");
  if (auto st = cleanupImmutableJobs(client); !st) return st;
  return deleteResources({{"deployment", kSensorNamespace, {"prom-patcher"}},
                          {"serviceAccount", kSensorNamespace, {"prom-patcher-sa"}},
                          {"clusterRole", "", {"prom-patcher-role"}},
                          {"clusterRoleBinding", "", {"prom-patcher-role-binding"}},
                          {"configMap", kSensorNamespace, {"newrelic-remote-write-cm"}},
                          {"secret", kSensorNamespace, {"newrelic-remote-write"}}},
                         client);
}

void postDeployCleanup() { log::debug("post-deployment cleanup"); }

// With 60 attempts and 3 s pauses, an API that never answers holds the deploy for about three
// minutes, plus the time the checks themselves take. Only the last outcome is returned; earlier
// failures appear in the trace log.
Status waitForSensorAPIHealth(SensorAPIClient& api) {
  auto healthy = retryReporting(
      "sensor-api health", kHealthAttempts, kSensorAPIPause, [&] { return api.Healthcheck(); },
      [](int n, const Error& e) { log::trace("#{}: error checking sensor-api health: {}", n, e.message()); });
  if (!healthy) return fail(wrap("failed to check health of sensor-api", healthy.error()));
  return {};
}

// Works on the parsed documents only and never touches the cluster. An error can leave some edits
// made, which does no harm in Deploy because it returns without applying the manifest.
Status editManifest(Sensor& s, Manifest& m) {
  Kubernetes& k = s.Kubernetes;
  bool k3s = k.Distro == "k3s";
  auto os = DetectOS();
  // When the operating system can't be detected, this falls to false and sensor-api stays off the
  // host network.
  setSensorAPINetworkMode(m, os && os->id == kApplianceOSID);
  setSensorAPIPassword(m, s.API.Password);
  if (k3s) setIngressPorts(m, s.API.Ingress.ListenPort, s.API.Ingress.ListenPortSSL);
  if (!k3s) {
    // RKE2's ingress controller is its own chart's, on 80 and 443: a port set here would go unnoticed.
    std::string ignored = ignoredIngressPortsWarning(s.API.Ingress.ListenPort, s.API.Ingress.ListenPortSSL);
    if (!ignored.empty()) log::warn("{}", ignored);
    setLocalPathProvisionerPath(m, k.DataDir);
  }
  // The distribution decides which address of the cluster range is used; a range that does not
  // parse ends the deploy before anything from the bundle is applied.
  if (auto st = setCNIEndpointAddress(m, k.ClusterCIDR, k.Distro); !st) {
    return fail(wrap("failed to set CNI endpoint address", st.error()));
  }
  // The empty argument asks for a generated password, so each run draws a new one.
  if (auto st = setGrafanaPassword(m, ""); !st)
    return fail(wrap("failed to set grafana password", st.error()));
  return {};
}

// Runs the whole sequence once and returns at the first failure that is not merely logged. Nothing
// is rolled back: cluster changes made before the failing step remain, and a later run starts
// again from the top.
Status Deploy(Sensor& s, const std::string& archive) {
  Kubernetes& k = s.Kubernetes;
  const std::string& distro = k.Distro;
  bool k3s = distro == "k3s";
  std::string label = k3s ? "k3s" : "rke2";
  std::string_view bundle = bundleVariant(k3s ? "k3s" : "rke2");
  // Before Tailscale changes the host.
  if (!k3s) {
    if (auto st = payloads::requireRKE2(); !st) return st;
  }

  // A Sensor without Tailscale still works locally, so an error here does not stop the deploy.
  if (auto st = setupTailscale(s); !st) log::error("error setting up tailscale: {}", st.error().message());

  if (!s.Installer) return fail(fmt::format("problem configuring and starting {}: no installer", distro));
  if (auto st = s.Installer->BootstrapSystem(archive); !st) {
    return fail(wrap(fmt::format("problem configuring and starting {}", distro), st.error()));
  }

  // Must follow the bootstrap, since the kubeconfig belongs to the cluster that was just brought
  // up. The two distributions keep it in different places.
  auto client = NewKubeAPIClient(k3s ? kK3sKubeconfig : kRke2Kubeconfig);
  if (!client) return fail(client.error());
  // Kept on the record too: the steps below that take the whole Sensor find it there.
  k.client = *client;
  KubeAPIClient& kube = **client;

  if (auto st = preDeployCleanup(kube); !st) return st;
  if (!k3s) {
    // RKE2's own DNS, ingress and Canal must be up before the deploy builds on them; a timeout
    // here is fatal.
    if (auto st = waitForResources(rke2SystemWaitList(), kube, kDeployWaitSeconds); !st)
      return fatalStatus(st);
  }
  if (auto st = setupNetworkPolicy(s); !st)
    log::error("error setting up network policy: {}", st.error().message());

  // The namespace has to exist before the CA bundle, the config map and the manifest's objects can
  // be put into it.
  if (auto st = CreateNamespace(kube, kSensorNamespace); !st) {
    return fail(wrap(fmt::format("error creating namespace {}", kSensorNamespace), st.error()));
  }
  log::debug("using sensor-api. removing talvor-api");
  if (GetDeployment(kube, kSensorNamespace, "talvor-api")) {
    if (auto st = DeleteDeployment(kube, kSensorNamespace, "talvor-api"); !st) {
      return fail(fatalError(wrap("error deleting talvor-api", st.error()).message()));
    }
  }
  if (auto st = DeleteIngress(kube, kSensorNamespace, "talvor-api-ingress"); !st) {
    return fail(fatalError(wrap("error deleting talvor-api-ingress", st.error()).message()));
  }
  if (auto st = setupCABundle(s); !st)
    return fail(wrap("error setting up customer provided CA bundle", st.error()));
  // Takes key=value text: a monitoring interface named eth1 is stored as INTERFACE=eth1. Being
  // create-or-update, it also picks up a changed interface on a repeated deploy.
  if (auto st = CreateOrUpdateConfigMapLiteral(kube, kSensorNamespace, "data-plane-cm",
                                               {"INTERFACE=" + s.MonitoringInterface.Name});
      !st) {
    return fail(wrap("failed to update config map data-plane-cm", st.error()));
  }

  // The bundle is parsed once; every edit works on the documents.
  auto manifest = decodeManifest(bundle);
  if (!manifest) return fail(wrap("error setting sensor-api network mode", manifest.error()));
  if (auto st = editManifest(s, *manifest); !st) return st;

  // An existing sensor-api deployment is what marks an upgrade. Its settings must be fetched in
  // this block, while the old configuration is still in the cluster; after the apply they could be
  // overwritten by the bundle's defaults.
  if (!GetDeployment(kube, kSensorNamespace, "sensor-api")) {
    log::debug("deployment {}/sensor-api not found, assuming this is a fresh install", kSensorNamespace);
  } else {
    log::debug("found sensor-api deployment, checking status");
    if (k3s) {
      log::debug("waiting for nginx resources needed by sensor-api to come up");
      if (auto st = waitForResources(ingressWaitList(), kube, kDeployWaitSeconds); !st)
        return fatalStatus(st);
    }
    // SensorAPIClient must be set by this point. An API that never becomes healthy stops the
    // upgrade, whereas a failed read of its configuration below only warns and continues with the
    // bundle's values.
    if (auto st = waitForSensorAPIHealth(*s.SensorAPIClient); !st) return st;
    if (auto st = PersistConfig(s, *manifest); !st)
      log::warn("error persisting config options: {}", st.error().message());
  }

  log::info("using napatech-device-plugin: {}", s.UseNapatech);
  setupNapatechManifest(*manifest, s.UseNapatech);
  // Dropping the DaemonSet from the manifest only keeps it from being applied; one left by an
  // earlier deploy with a card would go on running, so it is deleted from the cluster as well.
  if (!s.UseNapatech) {
    log::debug("deleting napatech-device-plugin DaemonSet if it exists");
    if (auto st = DeleteDaemonSet(kube, kSensorNamespace, "napatech-device-plugin"); !st) return st;
  }

  log::info("applying {} manifest", label);
  // The documents are moved out, so the manifest must not be used after this call.
  if (auto st = ApplyManifestDocuments(kube, std::move(manifest->docs)); !st) {
    return fail(wrap(fmt::format("error applying manifest '{}'", label), st.error()));
  }
  log::info("waiting for core resources to come up");
  if (auto st = waitForResources(coreWaitList(distro), kube, kDeployWaitSeconds); !st) return fatalStatus(st);

  log::info("connecting to sensor-api");
  std::string token;
  // The retried call returns only a status, so the token leaves through the captured variable. It
  // is assigned on success alone. 100 attempts with 3 s pauses allow about five minutes.
  auto got = retryReporting(
      "sensor-api token", kTokenAttempts, kSensorAPIPause,
      [&]() -> Status {
        auto t = s.SensorAPIClient->GetAuthToken();
        if (!t) return fail(t.error());
        token = *t;
        return {};
      },
      [](int n, const Error& e) { log::trace("#{}: error retrieving auth token: {}", n, e.message()); });
  if (!got) return fail(wrap("failed to obtain auth token", got.error()));

  log::info("hydrating sensor config values");
  // An empty SoftSensorConfig selects the token-based path. The other path does not take the
  // token, yet both depend on the fetch above having succeeded.
  if (auto st = s.SoftSensorConfig.empty() ? handleConfig(s, token) : handleSoftSensorConfig(s); !st)
    return st;
  // Comes after the configuration step, because coreWaitList does not cover sensor-core.
  if (auto st = WaitForDeployment(kube, kSensorNamespace, "sensor-core", kDeployWaitSeconds); !st) {
    return fail(wrap("error waiting for sensor-core", st.error()));
  }
  // Pairing comes last, with sensor-core up. Unlike Tailscale, its failure fails the deploy,
  // although the Sensor itself is already running by then.
  if (auto st = setupPairing(s); !st) return fail(wrap("error setting up pairing", st.error()));
  postDeployCleanup();
  return {};
}

}  // namespace sw
