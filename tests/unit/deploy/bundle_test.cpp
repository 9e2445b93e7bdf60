// The embedded manifest bundle: its format, the split between the variants, the images it runs and the
// documents the deploy finds, edits and waits for, checked on the joined text the program carries.
#include "deploy/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/yaml.h"
#include "deploy/manifest_edits.h"
#include "install/image_lists.h"

namespace sw {
namespace {

using nlohmann::json;

// Position in this list is the rank DocumentsAreSeparatedByBareLinesAndGroupedByKindInApplyOrder
// compares, so the order is part of the test. Things others refer to stand first: namespaces
// before what lives in them, accounts and roles before their bindings, ConfigMaps and Secrets
// before the workloads that mount them. A kind missing here fails that test even if it is well
// placed.
const std::vector<std::string> kKindOrder = {"Namespace",
                                             "StorageClass",
                                             "CustomResourceDefinition",
                                             "ServiceAccount",
                                             "Role",
                                             "ClusterRole",
                                             "RoleBinding",
                                             "ClusterRoleBinding",
                                             "ConfigMap",
                                             "Secret",
                                             "Service",
                                             "PersistentVolumeClaim",
                                             "Deployment",
                                             "CronJob",
                                             "DaemonSet",
                                             "Job",
                                             "EndpointSlice",
                                             "Prometheus",
                                             "PrometheusRule",
                                             "ServiceMonitor",
                                             "Ingress",
                                             "IngressClass",
                                             "MutatingWebhookConfiguration",
                                             "ValidatingWebhookConfiguration"};
// Kinds whose documents must have no metadata.namespace; every other kind in the bundle must have
// one. A new kind goes here as well as into kKindOrder if it is cluster scoped.
const std::set<std::string> kClusterScoped = {
    "Namespace",          "StorageClass", "CustomResourceDefinition",     "ClusterRole",
    "ClusterRoleBinding", "IngressClass", "MutatingWebhookConfiguration", "ValidatingWebhookConfiguration"};

// One document of a variant, kept both as raw text and as parsed JSON. The text serves byte
// comparison and searches, the JSON serves checks of fields. If the text does not parse to exactly
// one object, kind, ns and name stay empty.
struct Doc {
  std::string text;
  json obj;
  std::string kind, ns, name;
  // Leaves the namespace part out for cluster-scoped objects, giving "IngressClass/nginx" but
  // "Role/ingress-nginx/ingress-nginx". The add-on sets below are written in this form.
  std::string id() const { return kind + "/" + (ns.empty() ? "" : ns + "/") + name; }
};

// The variant split at its "---" lines, each part parsed as kubectl reads it.
std::vector<Doc> split(std::string_view text) {
  std::vector<Doc> docs;
  size_t start = 0;
  // The comparison is <= so that a text ending in a separator still yields a last, empty document
  // instead of silently dropping it.
  while (start <= text.size()) {
    // The search starts one character back, on the newline that closed the previous separator,
    // because two separators in a row share that newline. Without the step back an empty document
    // between them would be swallowed into the next one.
    size_t sep = text.find("\n---\n", start > 0 ? start - 1 : 0);
    // The newline before the dashes belongs to the document. In "a\n---\nb\n" the separator is
    // found at 1, so the first text is "a\n" (end 2) and the next starts at 6, which is sep + 5.
    size_t end = sep == std::string_view::npos ? text.size() : sep + 1;
    Doc d;
    d.text = std::string(text.substr(start, end - start));
    // The Kubernetes schema decides how plain scalars are typed, for example whether 0644 is read
    // as octal, so the field checks below depend on it.
    auto parsed = yaml::parseAll(d.text, {.schema = yaml::Schema::Kubernetes});
    // A non-fatal check, since this helper returns a value and the remaining documents should
    // still be split and reported.
    EXPECT_TRUE(parsed) << d.text.substr(0, 200) << (parsed ? "" : parsed.error().message());
    // With zero or several documents in one part obj stays null. The part is still added to the
    // result, so the is_object assertion in the ordering test catches it.
    if (parsed && parsed->size() == 1) d.obj = (*parsed)[0];
    if (d.obj.is_object()) {
      d.kind = d.obj.value("kind", "");
      d.ns = d.obj["metadata"].value("namespace", "");
      d.name = d.obj["metadata"].value("name", "");
    }
    docs.push_back(std::move(d));
    if (sep == std::string_view::npos) break;
    start = sep + 5;
  }
  return docs;
}

// Both variants are split once for the suite and then only read through const access. Pointers and
// references from find, get and podSpecs point into these vectors and stay valid until
// TearDownTestSuite.
class Bundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    k3s_ = new std::vector<Doc>(split(bundleVariant("k3s")));
    rke2_ = new std::vector<Doc>(split(bundleVariant("rke2")));
  }
  static void TearDownTestSuite() {
    delete k3s_;
    delete rke2_;
  }
  // Follows the same rule as bundleVariant: exactly "k3s" selects the K3s documents and any other
  // string the RKE2 ones. A misspelt variant in a test therefore reads RKE2 without an error.
  static const std::vector<Doc>& variant(const std::string& v) { return v == "k3s" ? *k3s_ : *rke2_; }
  // Matches all three parts exactly and returns null when nothing fits. Cluster-scoped objects are
  // found with an empty ns.
  static const Doc* find(const std::string& v, const std::string& kind, const std::string& ns,
                         const std::string& name) {
    for (const auto& d : variant(v)) {
      if (d.kind == kind && d.ns == ns && d.name == name) return &d;
    }
    return nullptr;
  }
  // For documents a test cannot do without. A missing one records a failure naming it and yields a
  // shared null value, so the reference is valid either way; indexing that null by a key then
  // throws, which ends the test.
  static const json& get(const std::string& v, const std::string& kind, const std::string& ns,
                         const std::string& name) {
    static const json none;
    const Doc* d = find(v, kind, ns, name);
    EXPECT_NE(d, nullptr) << v << ": " << kind << " " << ns << "/" << name;
    return d ? d->obj : none;
  }
  // Pod specs of a workload document (CronJobs through their job template).
  static std::vector<const json*> podSpecs(const json& obj) {
    std::vector<const json*> out;
    const std::string kind = obj.value("kind", "");
    if (kind == "Deployment" || kind == "DaemonSet" || kind == "Job")
      out.push_back(&obj["spec"]["template"]["spec"]);
    // A CronJob wraps a Job template, which itself wraps the pod template, hence the two extra
    // levels compared with the kinds above.
    if (kind == "CronJob") out.push_back(&obj["spec"]["jobTemplate"]["spec"]["template"]["spec"]);
    return out;
  }

  static inline std::vector<Doc>* k3s_ = nullptr;
  static inline std::vector<Doc>* rke2_ = nullptr;
};

TEST_F(Bundle, VariantIsChosenByExactComparisonWithK3s) {
  // Equal data pointers, not just equal contents, show that repeated calls hand out the same
  // stored text rather than joining it anew. Other tests hold the result as a string_view and rely
  // on that.
  EXPECT_EQ(bundleVariant("k3s").data(), bundleVariant("k3s").data());
  EXPECT_NE(bundleVariant("k3s"), bundleVariant("rke2"));
  // Different case, a trailing blank, an empty name and a similar name must all select the RKE2
  // text: nothing is trimmed, folded or rejected.
  for (const char* other : {"rke2", "", "K3s", "k3s ", "k3d"}) {
    EXPECT_EQ(bundleVariant(other), bundleVariant("rke2")) << other;
  }
}

TEST_F(Bundle, DocumentsAreSeparatedByBareLinesAndGroupedByKindInApplyOrder) {
  for (const std::string v : {"k3s", "rke2"}) {
    std::string_view text = bundleVariant(v);
    // split would not notice a leading separator, because it looks for dashes preceded by a
    // newline; the raw text has to be checked here.
    EXPECT_NE(text.substr(0, 4), "---\n") << v << ": no separator before the first document";
    EXPECT_FALSE(text.ends_with("---\n") || text.ends_with("---")) << v << ": none after the last";
    EXPECT_TRUE(text.ends_with("\n")) << v;
    const auto& docs = variant(v);
    // Fatal, because docs[0] is read next. The bound also keeps the loop below from passing on a
    // nearly empty bundle.
    ASSERT_GT(docs.size(), 100u) << v;
    EXPECT_EQ(docs[0].id(), "Namespace/sablewire-sensor") << v;
    std::set<std::string> ids;
    size_t lastKind = 0;
    for (const auto& d : docs) {
      ASSERT_TRUE(d.obj.is_object()) << v << ": " << d.text.substr(0, 120);
      EXPECT_TRUE(d.obj.contains("apiVersion")) << d.id();
      EXPECT_FALSE(d.name.empty()) << d.text.substr(0, 120);
      // Compares two booleans, so it fails both ways: a namespaced object without a namespace and
      // a cluster-scoped one that carries a namespace.
      EXPECT_EQ(d.ns.empty(), kClusterScoped.count(d.kind) == 1) << v << ": " << d.id();
      // insert reports false for an id already present. Two documents with one id would address
      // the same object, and the later one applied would overwrite the earlier.
      EXPECT_TRUE(ids.insert(d.id()).second) << v << ": twice " << d.id();
      auto pos = std::find(kKindOrder.begin(), kKindOrder.end(), d.kind);
      // Must be fatal: for an unknown kind pos is end(), and the index taken from it would be one
      // past the last rank and spoil every later comparison.
      ASSERT_NE(pos, kKindOrder.end()) << d.id();
      size_t index = pos - kKindOrder.begin();
      // Ranks may repeat but not fall. Deployment has rank 12 and Secret rank 9, so a Secret after
      // a Deployment gives 9 >= 12 and fails, while a second Deployment passes.
      EXPECT_GE(index, lastKind) << v << ": " << d.id() << " after a later kind";
      lastKind = index;
    }
  }
}

TEST_F(Bundle, VariantsShareTheCommonPartAndDifferByTheirAddOnSets) {
  // Complete list of the documents only K3s gets. An add-on object that is added, renamed or
  // dropped in the bundle has to be changed here too.
  const std::set<std::string> k3sOnly = {"Namespace/ingress-nginx",
                                         "ServiceAccount/ingress-nginx/ingress-nginx",
                                         "ServiceAccount/ingress-nginx/ingress-nginx-admission",
                                         "Role/ingress-nginx/ingress-nginx",
                                         "Role/ingress-nginx/ingress-nginx-admission",
                                         "RoleBinding/ingress-nginx/ingress-nginx",
                                         "RoleBinding/ingress-nginx/ingress-nginx-admission",
                                         "ClusterRole/ingress-nginx",
                                         "ClusterRole/ingress-nginx-admission",
                                         "ClusterRoleBinding/ingress-nginx",
                                         "ClusterRoleBinding/ingress-nginx-admission",
                                         "ConfigMap/ingress-nginx/ingress-nginx-controller",
                                         "Service/ingress-nginx/ingress-nginx-controller",
                                         "Service/ingress-nginx/ingress-nginx-controller-admission",
                                         "Deployment/ingress-nginx/ingress-nginx-controller",
                                         "Job/ingress-nginx/ingress-nginx-admission-create",
                                         "Job/ingress-nginx/ingress-nginx-admission-patch",
                                         "IngressClass/nginx",
                                         "ValidatingWebhookConfiguration/ingress-nginx-admission"};
  // The RKE2 counterpart: the local path storage add-on, without a single nginx object.
  const std::set<std::string> rke2Only = {
      "Namespace/local-path-storage",
      "StorageClass/local-path",
      "ServiceAccount/local-path-storage/local-path-provisioner-service-account",
      "ClusterRole/local-path-provisioner-role",
      "ClusterRoleBinding/local-path-provisioner-bind",
      "ConfigMap/local-path-storage/local-path-config",
      "Deployment/local-path-storage/local-path-provisioner"};
  // Splits a variant into its add-on documents, whose ids go to seen, and the texts of all others,
  // which are returned in bundle order.
  auto rest = [](const std::vector<Doc>& docs, const std::set<std::string>& addOns,
                 std::set<std::string>& seen) {
    std::vector<std::string> texts;
    for (const auto& d : docs) {
      if (addOns.count(d.id())) {
        seen.insert(d.id());
      } else {
        texts.push_back(d.text);
      }
    }
    return texts;
  };
  std::set<std::string> seenK3s, seenRKE2;
  auto commonK3s = rest(variant("k3s"), k3sOnly, seenK3s);
  auto commonRKE2 = rest(variant("rke2"), rke2Only, seenRKE2);
  // Guards against stale entries: an id listed above but absent from the bundle would otherwise go
  // unnoticed, since the lambda only collects what it meets.
  EXPECT_EQ(seenK3s, k3sOnly);
  EXPECT_EQ(seenRKE2, rke2Only);
  // Comparing the vectors covers content, order and number at once, so an unlisted add-on document
  // also shows up here. EXPECT_TRUE on the comparison keeps a failure from printing two whole
  // bundles.
  EXPECT_TRUE(commonK3s == commonRKE2) << "the common documents are the same text in the same order";
  // Reads the raw text, so a mention in an argument, a comment or an embedded file counts as well.
  // As the common documents are identical in both variants, this and the next loop together keep
  // both add-on names out of them.
  for (const auto& d : variant("rke2"))
    EXPECT_EQ(d.text.find("ingress-nginx-controller"), std::string::npos) << d.id();
  for (const auto& d : variant("k3s"))
    EXPECT_EQ(d.text.find("local-path-provisioner"), std::string::npos) << d.id();
}

TEST_F(Bundle, EveryImageIsOnTheSensorListAndTheListIsUsedButForTheReplayImage) {
  auto list = GetManifestImages("sablewire");
  std::set<std::string> listed(list.begin(), list.end());
  // Counts distinct names, so a duplicate in the list does not help reach 39. Being fatal, it also
  // ensures that list[0] exists for the next line.
  ASSERT_EQ(listed.size(), 39u);
  // The repository prefix is cut from the first listed image instead of being spelled out. The
  // searched path is 31 characters long, so adding 31 to its position keeps everything up to and
  // including the final slash.
  std::string repo = list[0].substr(0, list[0].find("/sablewire/engineering/velmora/") + 31);
  std::set<std::string> used;
  for (const std::string v : {"k3s", "rke2"}) {
    std::string_view text = bundleVariant(v);
    // Every reference of the product repository, wherever it stands (arguments and embedded files too).
    for (size_t at = text.find(repo); at != std::string_view::npos; at = text.find(repo, at + 1)) {
      // A reference ends at a blank, newline, quote or comma, the characters that can follow it in
      // YAML, in arguments or in JSON. If none follows, end is npos and substr simply takes the
      // rest of the text.
      size_t end = text.find_first_of(" \n\"',", at);
      std::string ref(text.substr(at, end - at));
      EXPECT_TRUE(listed.count(ref)) << v << ": " << ref;
      used.insert(ref);
    }
    // The text scan sees only references under the product repository. This pass looks at what
    // containers really run, so an image from anywhere else, or a container without an image,
    // fails as well.
    for (const auto& d : variant(v)) {
      for (const json* spec : podSpecs(d.obj)) {
        for (const char* group : {"containers", "initContainers"}) {
          for (const auto& c : spec->value(group, json::array())) {
            std::string image = c.value("image", "");
            EXPECT_TRUE(listed.count(image)) << d.id() << " runs " << image;
            bool product = image.find(repo + "sablewire-") == 0;
            if (product) {
              // With Never the kubelet does not contact a registry, so a product image must
              // already be on the node when its pod starts.
              EXPECT_EQ(c.value("imagePullPolicy", ""), "Never") << d.id() << " " << c["name"];
            }
          }
        }
      }
    }
  }
  std::set<std::string> unused;
  // set_difference needs both ranges sorted, which std::set provides. An image counts as used if
  // either variant refers to it, but only the text scan fills used, so a listed image outside the
  // repository prefix would be reported as unused.
  std::set_difference(listed.begin(), listed.end(), used.begin(), used.end(),
                      std::inserter(unused, unused.end()));
  // Fatal because the element is dereferenced next. Of the 39 listed images exactly one may go
  // unreferenced.
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_NE(unused.begin()->find("/sablewire-docker-image-tcp-replay:"), std::string::npos)
      << *unused.begin();
}

TEST_F(Bundle, EverythingTheDeployWaitsForAndDeletesIsThere) {
  // One row stands for one group of objects sharing kind and namespace, in the variant or variants
  // where the deploy expects them.
  struct Want {
    const char* variant;  // "" for both
    const char* kind;
    const char* ns;
    std::vector<std::string> names;
  };
  const std::vector<Want> wants = {
      {"k3s", "Service", "ingress-nginx", {"ingress-nginx-controller-admission", "ingress-nginx-controller"}},
      {"k3s", "Deployment", "ingress-nginx", {"ingress-nginx-controller"}},
      {"rke2", "Deployment", "local-path-storage", {"local-path-provisioner"}},
      {"",
       "Deployment",
       "monitoring",
       {"kube-prometheus-stack-operator", "kube-prometheus-stack-kube-state-metrics",
        "kube-prometheus-stack-grafana"}},
      {"",
       "Deployment",
       "sablewire-sensor",
       {"sensor-operator", "zookeeper", "kafka", "sensor-api", "sensor-core"}},
      {"", "Deployment", "sablewire-sensor", {"connection-manager"}},
      {"", "Service", "sablewire-sensor", {"sensor-api-svc"}},
      {"", "Job", "sablewire-sensor", {"zkg", "splunk-app"}},
      {"", "CronJob", "sablewire-sensor", {"log-fs-run-expire"}},
      {"",
       "Job",
       "monitoring",
       {"kube-prometheus-stack-admission-create", "kube-prometheus-stack-admission-patch"}},
      {"k3s", "Job", "ingress-nginx", {"ingress-nginx-admission-create", "ingress-nginx-admission-patch"}},
      {"", "DaemonSet", "sablewire-sensor", {"napatech-device-plugin"}},
  };
  for (const auto& w : wants) {
    for (const std::string v : {"k3s", "rke2"}) {
      // Tests the first character of the C string: "" is false and the row applies to both
      // variants, otherwise the row is skipped for the variant it does not name.
      if (*w.variant && v != w.variant) continue;
      for (const auto& name : w.names)
        EXPECT_NE(find(v, w.kind, w.ns, name), nullptr) << v << ": " << w.kind << " " << name;
    }
  }
  // Older objects the deploy removes are not shipped again.
  for (const auto& d : variant("k3s")) {
    // Only the Secret may still carry this name part; a Deployment or Service with it would bring
    // a removed object back.
    if (d.name.find("talvor-api") != std::string::npos) {
      EXPECT_EQ(d.kind, "Secret") << d.id();
    }
    EXPECT_EQ(d.name.find("prom-patcher"), std::string::npos) << d.id();
    EXPECT_EQ(d.name.find("newrelic"), std::string::npos) << d.id();
  }
  // The job clean-up matches admission jobs by these substrings.
  for (const auto& d : variant("k3s")) {
    // Goes from the shipped jobs to the substrings: a renamed admission job that no longer holds
    // "nginx" or "prometheus" would be missed by the clean-up.
    if (d.kind != "Job") continue;
    if (d.ns == "ingress-nginx") {
      EXPECT_NE(d.name.find("nginx"), std::string::npos) << d.id();
    }
    if (d.ns == "monitoring") {
      EXPECT_NE(d.name.find("prometheus"), std::string::npos) << d.id();
    }
  }
}

// The documents each edit pass matches, with the nodes its match tests, of the types it tests.
TEST_F(Bundle, EditPassTargetsHaveTheShapeTheirPassesTest) {
  for (const std::string v : {"k3s", "rke2"}) {
    SCOPED_TRACE(v);
    // API password: the one Secret whose name holds the prefix, data a mapping, the password empty.
    std::vector<const Doc*> secrets;
    for (const auto& d : variant(v)) {
      if (d.kind == "Secret" && d.name.find("talvor-api-secret-") != std::string::npos) secrets.push_back(&d);
    }
    // The pass finds its Secret by a part of the name, so a second match would be edited too. The
    // assertion is fatal because secrets[0] is used throughout the block.
    ASSERT_EQ(secrets.size(), 1u);
    const json& apiSecret = secrets[0]->obj;
    EXPECT_EQ(apiSecret["data"]["sensorApiPassword"], "");
    EXPECT_EQ(apiSecret["metadata"]["labels"]["app"], "sensor-api");
    EXPECT_EQ(secrets[0]->ns, "sablewire-sensor");

    // Network mode: every Deployment whose name holds "sensor-api" has a pod spec mapping.
    const json& api = get(v, "Deployment", "sablewire-sensor", "sensor-api");
    const json& apiPod = api["spec"]["template"]["spec"];
    EXPECT_EQ(apiPod["hostNetwork"], false);
    EXPECT_EQ(apiPod["dnsPolicy"], "ClusterFirstWithHostNet");
    const json& apiContainer = apiPod["containers"][0];
    EXPECT_EQ(apiContainer["ports"][0]["containerPort"], 8000);
    bool refersToSecret = false;
    // Entries with a literal value have no valueFrom, and valueFrom may point to something other
    // than a Secret, so both levels are tested before they are indexed.
    for (const auto& e : apiContainer["env"]) {
      if (e.contains("valueFrom") && e["valueFrom"].contains("secretKeyRef")) {
        refersToSecret = e["valueFrom"]["secretKeyRef"]["name"] == secrets[0]->name &&
                         e["valueFrom"]["secretKeyRef"]["key"] == "sensorApiPassword";
      }
    }
    EXPECT_TRUE(refersToSecret) << "sensor-api reads its password from that exact Secret";

    // Host proxy: the only EndpointSlice with the dynamic-endpoint label.
    std::vector<const Doc*> slices;
    for (const auto& d : variant(v)) {
      if (d.kind == "EndpointSlice" &&
          d.obj["metadata"].value("labels", json::object()).contains(kDynamicEndpointLabel))
        slices.push_back(&d);
    }
    ASSERT_EQ(slices.size(), 1u);
    const json& slice = slices[0]->obj;
    EXPECT_EQ(slices[0]->name, "socat-proxy-endpoint");
    EXPECT_EQ(slice["metadata"]["labels"][std::string(kDynamicEndpointLabel)], "socat-proxy-service");
    EXPECT_EQ(slice["addressType"], "IPv4");
    EXPECT_EQ(slice["endpoints"], json::parse(R"([{"addresses":["10.0.0.1"],"conditions":{"ready":true}}])"));
    EXPECT_EQ(slice["ports"][0]["port"], 3129);
    EXPECT_EQ(slice["ports"][0]["protocol"], "TCP");
    const json& proxy = get(v, "Service", "sablewire-sensor", "socat-proxy-service");
    // Kubernetes creates no endpoints for a Service without a selector, so this one depends on the
    // slice shipped beside it. The slice's port 3129 has to agree with the targetPort, while
    // clients use port 80.
    EXPECT_FALSE(proxy["spec"].contains("selector"));
    EXPECT_EQ(proxy["spec"]["ports"][0]["port"], 80);
    EXPECT_EQ(proxy["spec"]["ports"][0]["targetPort"], 3129);

    // Grafana password: the stock value, replaced only while it is that value.
    const json& grafana = get(v, "Secret", "monitoring", "kube-prometheus-stack-grafana");
    EXPECT_EQ(grafana["data"]["admin-password"], kStockGrafanaPassword);
    EXPECT_TRUE(grafana["data"]["admin-user"].is_string());

    // Capture card: sensor-core's pod spec and its software-sensor container.
    const json& core = get(v, "Deployment", "sablewire-sensor", "sensor-core");
    const json& corePod = core["spec"]["template"]["spec"];
    EXPECT_EQ(core["spec"]["replicas"], 1);
    EXPECT_EQ(core["spec"]["strategy"]["type"], "Recreate");
    EXPECT_EQ(corePod["hostNetwork"], true);
    EXPECT_EQ(corePod["hostPID"], true);
    // The key has to be absent altogether; hostIPC set to false would fail too.
    EXPECT_FALSE(corePod.contains("hostIPC"));
    EXPECT_TRUE(corePod["volumes"].is_array());
    std::vector<std::string> names;
    for (const auto& c : corePod["containers"]) names.push_back(c["name"]);
    // The order matters as well as the names: the checks below take containers[0] to be
    // software-sensor.
    EXPECT_EQ(names, (std::vector<std::string>{"software-sensor", "sensor-core-api", "suricata-exporter",
                                               "process-exporter-suricata", "process-exporter-zeek",
                                               "geoip-updater", "dgagen"}));
    // The shape before any capture card edit: no resources key on the container yet, but volumes
    // and volumeMounts already present as arrays.
    EXPECT_FALSE(corePod["containers"][0].contains("resources"));
    EXPECT_TRUE(corePod["containers"][0]["volumeMounts"].is_array());
    const json& plugin = get(v, "DaemonSet", "sablewire-sensor", "napatech-device-plugin");
    ASSERT_EQ(plugin["spec"]["template"]["spec"]["containers"].size(), 1u);
    EXPECT_EQ(plugin["spec"]["template"]["spec"]["containers"][0]["name"], "napa-plugin");

    // Pairing: one replica, and the configuration with its placeholders.
    EXPECT_EQ(get(v, "Deployment", "sablewire-sensor", "connection-manager")["spec"]["replicas"], 1);
    std::string pairing =
        get(v, "ConfigMap", "sablewire-sensor", "connection-manager-cm")["data"]["config.yaml"];
    // The placeholders are searched in the text of config.yaml, which the ConfigMap holds as one
    // string, so a renamed placeholder shows up here.
    for (const char* ph : {"PH_OPERATOR_URL", "PH_INSECURE_SKIP_VERIFY", "PH_PROXY_HTTP_URL",
                           "PH_PROXY_HTTPS_URL", "PH_PROXY_NO_PROXY", "PH_TETHER_TOKEN", "PH_TETHER_ID"}) {
      EXPECT_NE(pairing.find(ph), std::string::npos) << ph;
    }
  }

  // Ingress ports (K3s): of the two Services whose names hold "ingress-nginx-controller", only one is a
  // load balancer.
  std::vector<const Doc*> lbs;
  for (const auto& d : variant("k3s")) {
    // The name part matches the admission Service too, so the type must tell them apart. A Service
    // without a type counts as not a load balancer through the empty default.
    if (d.kind == "Service" && d.name.find("ingress-nginx-controller") != std::string::npos &&
        d.obj["spec"].value("type", "").find("LoadBalancer") != std::string::npos)
      lbs.push_back(&d);
  }
  ASSERT_EQ(lbs.size(), 1u);
  EXPECT_EQ(lbs[0]->name, "ingress-nginx-controller");
  std::map<std::string, std::pair<json, json>> ports;
  // Keyed by port name so that the order in the manifest does not matter. A missing name makes
  // ports[...] below insert a pair of nulls, which compares unequal and fails cleanly.
  for (const auto& p : lbs[0]->obj["spec"]["ports"]) ports[p["name"]] = {p["port"], p["nodePort"]};
  EXPECT_EQ(ports["http"], std::make_pair(json(80), json(30480)));
  EXPECT_EQ(ports["https"], std::make_pair(json(443), json(30443)));
  EXPECT_EQ(get("k3s", "Service", "ingress-nginx", "ingress-nginx-controller-admission")["spec"]["type"],
            "ClusterIP");

  // Storage path (RKE2): config.json names the default path for every node.
  const json& lp = get("rke2", "ConfigMap", "local-path-storage", "local-path-config");
  // config.json is a string inside the ConfigMap, so it needs a parse of its own. Comparing parsed
  // values leaves its whitespace and key order free.
  json config = json::parse(lp["data"]["config.json"].get<std::string>());
  EXPECT_EQ(config, json::parse(R"({"nodePathMap":[{"node":"DEFAULT_PATH_FOR_NON_LISTED_NODES",
                                     "paths":["/opt/local-path-provisioner"]}]})"));
  for (const char* key : {"helperPod.yaml", "setup", "teardown"})
    EXPECT_TRUE(lp["data"].contains(key)) << key;
  const json& sc = get("rke2", "StorageClass", "", "local-path");
  EXPECT_EQ(sc["provisioner"], "rancher.io/local-path");
  EXPECT_EQ(sc["reclaimPolicy"], "Delete");
  // Binding waits until a pod using the claim is scheduled, which fits storage that is a directory
  // on one particular node.
  EXPECT_EQ(sc["volumeBindingMode"], "WaitForFirstConsumer");
}

TEST_F(Bundle, OptionMapsAreKeyedByDottedOptionNames) {
  // Reading the K3s variant is enough, since both ConfigMaps belong to the part the variants share
  // word for word.
  for (const char* cm : {"json-fwd-cm", "customer-options"}) {
    const json& data = get("k3s", "ConfigMap", "sablewire-sensor", cm)["data"];
    ASSERT_TRUE(data.is_object()) << cm;
    for (const auto& [key, value] : data.items()) {
      EXPECT_NE(key.find('.'), std::string::npos) << cm << ": " << key;
      EXPECT_TRUE(value.is_string()) << cm << ": " << key;
    }
  }
  EXPECT_TRUE(get("k3s", "Secret", "sablewire-sensor", "kafka-fwd-secret")["data"].is_object());
  int nullData = 0;
  // The kind is tested first because the const lookup needs the key to exist, and most kinds have
  // no data field. Each Secret with null data adds one.
  for (const auto& d : variant("k3s")) nullData += d.kind == "Secret" && d.obj["data"].is_null();
  EXPECT_GT(nullData, 0) << "some Secrets ship with data null";
}

// What a real API server would refuse: ConfigMap data that is not text, file modes beyond 0777 (a YAML 1.2
// reading of `defaultMode: 0644` gives 644), claims without the local-path class.
TEST_F(Bundle, ValuesAreWhatAnAPIServerAccepts) {
  // A std::function rather than a plain lambda, because the walk calls itself for nested objects
  // and arrays.
  std::function<void(const json&, const std::string&)> modes = [&](const json& j, const std::string& id) {
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        // Matches these keys at any depth, whatever object they belong to, so a new document using
        // "mode" for something other than a file mode would fail here.
        if (k == "defaultMode" || k == "mode") {
          // 0777 is an octal literal, 511 in decimal. 0644 read as octal is 420 and passes; read
          // as decimal it is 644 and fails. The integer test comes first so that get is not called
          // on another type.
          EXPECT_TRUE(v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 0777)
              << id << ": " << v;
        }
        modes(v, id);
      }
    } else if (j.is_array()) {
      for (const auto& v : j) modes(v, id);
    }
  };
  int claims = 0;
  for (const std::string v : {"k3s", "rke2"}) {
    for (const auto& d : variant(v)) {
      modes(d.obj, d.id());
      if (d.kind == "ConfigMap") {
        // Kept in a named variable because items() only refers to the object, and a temporary
        // could be gone before the loop runs. ConfigMaps without data give an empty object and no
        // iterations.
        const json data = d.obj.value("data", json::object());
        for (const auto& [k, val] : data.items()) EXPECT_TRUE(val.is_string()) << d.id() << ": " << k;
      }
      if (d.kind == "PersistentVolumeClaim") {
        EXPECT_EQ(d.obj["spec"]["storageClassName"], "local-path") << d.id();
        ++claims;
      }
      // Prometheus storage is described by a claim template inside its own document, not by a
      // PersistentVolumeClaim, so the loop's claim check does not reach it.
      if (d.kind == "Prometheus") {
        EXPECT_EQ(d.obj["spec"]["storage"]["volumeClaimTemplate"]["spec"]["storageClassName"], "local-path");
        EXPECT_EQ(d.obj["spec"]["retention"], "10d");
        EXPECT_EQ(d.obj["spec"]["retentionSize"], "49GB");
      }
    }
  }
  // Keeps the storage class check from passing merely because no claim was found.
  EXPECT_GT(claims, 0);
}

TEST_F(Bundle, PodsAreLabelledForLogsAndExportersAsAGroup) {
  int exporters = 0, caBundles = 0;
  for (const auto& d : variant("k3s")) {
    if (d.ns != "sablewire-sensor") continue;
    for (const json* spec : podSpecs(d.obj)) {
      // The labels meant here are those of the pod template, not of the workload itself, and for a
      // CronJob they lie one template deeper, just as in podSpecs.
      const json& labels = d.kind == "CronJob"
                               ? d.obj["spec"]["jobTemplate"]["spec"]["template"]["metadata"]["labels"]
                               : d.obj["spec"]["template"]["metadata"]["labels"];
      // The label must equal the workload's name, so logs can be found by the name of the object.
      // A missing label reads as empty and fails.
      EXPECT_EQ(labels.value("sablewire/app", ""), d.name) << d.id();
      if (labels.value("sablewire/group", "") == "Exporters") ++exporters;
      for (const auto& vol : spec->value("volumes", json::array())) {
        // connection-manager is left out of both the optional check and the count, even if it
        // mounts the bundle.
        if (vol.contains("secret") && vol["secret"]["secretName"] == "ca-bundle" &&
            d.name != "connection-manager") {
          // An optional Secret volume lets the pod start when no such Secret exists, so a customer
          // without a CA bundle can still run the forwarders.
          EXPECT_EQ(vol["secret"]["optional"], true) << d.id();
          ++caBundles;
        }
      }
    }
  }
  // Exact count: adding or removing a workload in the Exporters group means changing this number.
  EXPECT_EQ(exporters, 13);
  EXPECT_EQ(caBundles, 5)
      << "the elastic, HEC, JSON, log and defender forwarders read the customer CA bundle";
  for (const char* fwd :
       {"kafka-elastic-fwd", "kafka-hec-fwd", "kafka-json-fwd", "kafka-log-fwd", "msft-defender-fwd"})
    EXPECT_NE(find("k3s", "Deployment", "sablewire-sensor", fwd), nullptr) << fwd;
}

// Edit passes decode every document and encode it again: the markers meant for Grafana, Prometheus and
// process-exporter, and the pairing placeholders, must come out as they went in.
TEST_F(Bundle, TemplateMarkersAndPlaceholdersSurviveAReadAndWrite) {
  // Collects every string value that holds a template marker or a placeholder. is_structured
  // covers objects and arrays alike; object keys are not looked at.
  std::function<void(const json&, std::multiset<std::string>&)> strings =
      [&](const json& j, std::multiset<std::string>& out) {
        if (j.is_string()) {
          const std::string& s = j.get_ref<const std::string&>();
          if (s.find("{{") != std::string::npos || s.find("PH_") != std::string::npos) out.insert(s);
        } else if (j.is_structured()) {
          for (const auto& v : j) strings(v, out);
        }
      };
  for (const std::string v : {"k3s", "rke2"}) {
    // Multisets, so that a string occurring twice must come back twice, while the order of
    // visiting does not matter.
    std::multiset<std::string> before, after;
    size_t markersIn = 0, markersOut = 0;
    for (const auto& d : variant(v)) {
      strings(d.obj, before);
      std::string out = yaml::emit(d.obj);
      // Read with the same schema split uses; otherwise a scalar could come back with another type
      // and the comparison would fail for that reason alone.
      auto again = yaml::parseFirst(out, {.schema = yaml::Schema::Kubernetes});
      ASSERT_TRUE(again) << d.id() << ": " << again.error().message();
      EXPECT_EQ(*again, d.obj) << d.id();
      strings(*again, after);
      // Counts in the raw texts, independent of the parsed values. Stepping by 2 counts "{{{{" as
      // two markers. A marker standing in a YAML comment would be counted here but not in the
      // emitted text.
      for (size_t at = d.text.find("{{"); at != std::string::npos; at = d.text.find("{{", at + 2))
        ++markersIn;
      for (size_t at = out.find("{{"); at != std::string::npos; at = out.find("{{", at + 2)) ++markersOut;
    }
    EXPECT_EQ(before, after) << v;
    // Makes sure there were markers to lose; with none, the equality below would hold trivially.
    EXPECT_GT(markersIn, 20u) << v;
    EXPECT_EQ(markersIn, markersOut) << v;
  }
  std::string zeek = get("k3s", "ConfigMap", "sablewire-sensor",
                         "sensor-core-local-cm")["data"]["process-exporter-zeek.yaml"];
  EXPECT_NE(zeek.find("zeek-{{.Matches.Name}}"), std::string::npos);
}

}  // namespace
}  // namespace sw
