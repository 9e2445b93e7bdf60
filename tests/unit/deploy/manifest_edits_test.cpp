/*
 * Checks the edits made to a decoded Kubernetes manifest before it is applied. Each test decodes
 * the same YAML stream afresh, runs one edit on it in place, and looks up the documents it should
 * and should not have touched. The stream pairs most targets with a near twin that differs in
 * kind, name, type or label, so an edit that matches too loosely changes the twin and fails. A
 * document added to the stream also shifts the counts expected by the round-trip and capture-card
 * tests.
 */
#include "deploy/manifest_edits.h"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"
#include "base/yaml.h"

namespace sw {
namespace {

using nlohmann::json;

// A small stream with each edit's target and its look-alikes.
const char* kStream = R"(apiVersion: v1
kind: Secret
metadata: {name: talvor-api-secret-x7k, namespace: sablewire-sensor}
data: {sensorApiPassword: ""}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: talvor-api-secret-cm}
data: {sensorApiPassword: keep}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: sensor-api}
spec:
  template:
    spec: {hostNetwork: false, dnsPolicy: ClusterFirstWithHostNet, containers: [{name: api, image: a}]}
---
apiVersion: v1
kind: Service
metadata: {name: ingress-nginx-controller}
spec:
  type: LoadBalancer
  ports:
  - {name: http, port: 80, nodePort: 30480, targetPort: http}
  - {name: https, port: 443, nodePort: 30443, targetPort: https}
---
apiVersion: v1
kind: Service
metadata: {name: ingress-nginx-controller-admission}
spec:
  type: ClusterIP
  ports: [{name: https, port: 443}]  # same port name: only the type tells them apart
---
apiVersion: discovery.k8s.io/v1
kind: EndpointSlice
metadata:
  name: socat-proxy-endpoint
  labels: {sablewire.example/dynamic-endpoint-name: socat-proxy-service}
addressType: IPv4
endpoints: [{addresses: [10.0.0.1, 10.0.0.2]}]
ports: [{port: 3129}]
---
apiVersion: discovery.k8s.io/v1
kind: EndpointSlice
metadata:
  name: unmarked
  labels: {sablewire.example/dynamic-endpoint-name: ""}
endpoints: [{addresses: [10.0.0.9]}]
---
apiVersion: v1
kind: Secret
metadata: {name: kube-prometheus-stack-grafana, namespace: monitoring}
data: {admin-user: YWRtaW4=, admin-password: "cHZzqF7tmQZaQIQcai=="}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: local-path-config}
data: {config.json: "{}", setup: "#!/bin/sh\nset -eu\n"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: local-path-config-old}
data: {config.json: "{}"}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: sensor-core}
spec:
  template:
    spec:
      containers:
      - {name: software-sensor, resources: {requests: {cpu: 1}}, volumeMounts: [{mountPath: /data, name: data}]}
      - {name: other, volumeMounts: []}
      volumes: [{name: data, emptyDir: {}}]
---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: napatech-device-plugin}
---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: napatech-device-plugin-v2}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: options}
data: {"Site::log_level": warn, "Other::x": "1", "Site::n": 5}
---
kind: Secret
metadata: {name: secret-options}
data: {"Site::token": b2xk}
)";

// Decodes a new copy on every call, because the edits work in place. If decoding fails, the test
// is marked as failed and gets an empty manifest, so its lookups fail too instead of dereferencing
// an error.
Manifest stream() {
  auto m = decodeManifest(kStream);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : Manifest{};
}

// Returns a reference into the manifest to the first document with this kind and name, so it must
// not be used after m.docs is reassigned or resized. A missing document is recorded as a failure,
// which makes a bare call an existence check.
json& doc(Manifest& m, const std::string& kind, const std::string& name) {
  for (json& d : m.docs) {
    // A document of the wanted kind must have a metadata mapping: operator[] would insert a null
    // for a missing one, and value() throws on null.
    if (d.value("kind", "") == kind && d["metadata"].value("name", "") == name) return d;
  }
  // Static because the function returns a reference, which must still be valid after the call.
  static json none;
  ADD_FAILURE() << kind << "/" << name << " missing";
  return none;
}

TEST(ManifestEditsTest, RoundTripKeepsEveryDocumentInOrder) {
  Manifest m = stream();
  ASSERT_EQ(m.docs.size(), 15u);
  auto again = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->docs, m.docs);
  std::string text = encodeManifest(m);
  // rfind with position 0 matches only at the start of the text, so npos here means the text does
  // not begin with a separator.
  EXPECT_EQ(text.rfind("---", 0), std::string::npos) << "no separator before the first document";
  EXPECT_NE(text.find("\n---\napiVersion"), std::string::npos);
  EXPECT_EQ(decodeManifest("kind: [unclosed\n").error().message().rfind("failed to decode: ", 0), 0u);
}

TEST(ManifestEditsTest, SensorAPIPasswordOnlyInItsSecret) {
  // The Secret's name carries a suffix after talvor-api-secret, and a ConfigMap shares that
  // beginning and the data key, so the kind has to be matched too. Secret data is base64; an empty
  // password stays an empty string.
  for (auto [password, encoded] : {std::pair{"", ""}, {"pa:ss word", "cGE3s0Abd86wJC=="}}) {
    Manifest m = stream();
    setSensorAPIPassword(m, password);
    EXPECT_EQ(doc(m, "Secret", "talvor-api-secret-x7k")["data"]["sensorApiPassword"], encoded);
    EXPECT_EQ(doc(m, "ConfigMap", "talvor-api-secret-cm")["data"]["sensorApiPassword"], "keep");
  }
}

TEST(ManifestEditsTest, NetworkModeOnAndOffTheAppliance) {
  Manifest m = stream();
  setSensorAPINetworkMode(m, false);
  // This is a copy, so it stays valid when m is replaced below.
  json pod = doc(m, "Deployment", "sensor-api")["spec"]["template"]["spec"];
  EXPECT_EQ(pod["hostNetwork"], false);
  // The stream starts with hostNetwork false and a dnsPolicy, so off the appliance the visible
  // effect is that the policy is removed.
  EXPECT_FALSE(pod.contains("dnsPolicy"));
  m = stream();
  setSensorAPINetworkMode(m, true);
  pod = doc(m, "Deployment", "sensor-api")["spec"]["template"]["spec"];
  EXPECT_EQ(pod["hostNetwork"], true);
  // A pod on the host network needs this policy to resolve cluster service names; without it
  // Kubernetes falls back to the node's DNS.
  EXPECT_EQ(pod["dnsPolicy"], "ClusterFirstWithHostNet");
}

TEST(ManifestEditsTest, IngressPortsOnlyOnTheLoadBalancer) {
  Manifest m = stream();
  // Taken before the edit, to show that the admission service, which also has a port named https,
  // comes through unchanged.
  json admission = doc(m, "Service", "ingress-nginx-controller-admission");
  setIngressPorts(m, 8080, 8443);
  // Only port changes; nodePort and targetPort must survive the edit.
  EXPECT_EQ(doc(m, "Service", "ingress-nginx-controller")["spec"]["ports"],
            json::parse(R"([{"name":"http","port":8080,"nodePort":30480,"targetPort":"http"},
                            {"name":"https","port":8443,"nodePort":30443,"targetPort":"https"}])"));
  EXPECT_EQ(doc(m, "Service", "ingress-nginx-controller-admission"), admission);
}

// Each port is compared with its own default, 80 for http and 443 for https, so swapping the two
// (443, 80) names both settings. With both at their defaults the text is empty, meaning there is
// nothing to warn about.
TEST(ManifestEditsTest, IngressPortsIgnoredUnderRKE2AreNamed) {
  struct Case {
    int64_t http, https;
    const char* want;
  } cases[] = {
      {80, 443, ""},
      {8080, 443,
       "sensor.api.ingress.listen_port (8080) not applied under rke2: its ingress controller listens on 80 "
       "and 443"},
      {80, 8443,
       "sensor.api.ingress.listen_port_ssl (8443) not applied under rke2: its ingress controller listens on "
       "80 and 443"},
      {443, 80,
       "sensor.api.ingress.listen_port (443) and sensor.api.ingress.listen_port_ssl (80) not applied under "
       "rke2: its ingress controller listens on 80 and 443"},
  };
  for (const auto& c : cases) EXPECT_EQ(ignoredIngressPortsWarning(c.http, c.https), c.want);
}

TEST(ManifestEditsTest, CNIHostAddress) {
  struct Case {
    const char* cidr;
    const char* bridge;  // K3s's cni0; empty: an error
    const char* canal;   // flannel.1 under RKE2's Canal; empty: an error
  } cases[] = {{"10.42.0.0/16", "10.42.0.1", "10.42.0.0"},
               {"192.168.7.9/24", "192.168.7.1", "192.168.7.0"},
               {"10.0.0.255/32", "10.0.1.0", "10.0.0.255"},
               {"255.255.255.255/32", "0.0.0.0", "255.255.255.255"},
               {"0.0.0.0/0", "0.0.0.1", "0.0.0.0"},
               {"not-a-cidr", "", ""},
               {"10.0.0.0/33", "", ""},
               {"10.0.0.0/", "", ""},
               {"10.0.0/8", "", ""}};
  for (const auto& c : cases) {
    auto a = cniHostAddress(c.cidr);
    EXPECT_EQ(a ? *a : "", c.bridge) << c.cidr;
    auto b = canalHostAddress(c.cidr);
    EXPECT_EQ(b ? *b : "", c.canal) << c.cidr;
  }
}

TEST(ManifestEditsTest, CNIEndpointAddressOnlyOnMarkedSlices) {
  struct Case {
    const char* distro;
    const char* address;
  } cases[] = {{"k3s", "10.42.0.1"}, {"rke2", "10.42.0.0"}};
  for (const auto& c : cases) {
    Manifest m = stream();
    ASSERT_TRUE(setCNIEndpointAddress(m, "10.42.0.0/16", c.distro));
    json slice = doc(m, "EndpointSlice", "socat-proxy-endpoint");
    // The slice held two addresses; the whole endpoint list is replaced by a single entry, while
    // the ports stay.
    EXPECT_EQ(slice["endpoints"], json::array({{{"addresses", {c.address}}}})) << c.distro;
    EXPECT_EQ(slice["ports"], json::parse(R"([{"port":3129}])"));
    // This slice has the label, but with an empty value, which does not count as marked.
    EXPECT_EQ(doc(m, "EndpointSlice", "unmarked")["endpoints"][0]["addresses"], json({"10.0.0.9"}));

    Manifest before = stream();
    auto st = setCNIEndpointAddress(before, "not-a-cidr", c.distro);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "error getting cni host address: invalid CIDR address: not-a-cidr");
    // A bad CIDR must leave the manifest as it was, with no slice half edited.
    EXPECT_EQ(before.docs, stream().docs);
  }
}

TEST(ManifestEditsTest, GeneratedPasswordsFollowTheRule) {
  // The accepted symbols leave out the single quote and the semicolon. A password containing
  // either would miss the count of two symbols below.
  const std::string symbols = "!\"#$%&()*+,-./:<=>?@[\\]^_`{|}~";
  std::set<std::string> seen;
  // The passwords are random, so the rule is checked on many draws: 2 digits, 2 symbols and 8
  // letters make up the 12 characters.
  for (int i = 0; i < 200; ++i) {
    auto p = generatePassword();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 12u);
    int digits = 0, syms = 0, letters = 0;
    for (char c : *p) {
      // The cast matters because isdigit and isalpha are undefined for negative char values.
      digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
      letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
      syms += symbols.find(c) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(digits, 2) << *p;
    EXPECT_EQ(syms, 2) << *p;
    EXPECT_EQ(letters, 8) << *p;
    // A set as large as the password means that no character occurs twice.
    EXPECT_EQ(std::set<char>(p->begin(), p->end()).size(), 12u) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ManifestEditsTest, GrafanaPasswordReplacesOnlyTheStockValue) {
  Manifest m = stream();
  ASSERT_TRUE(setGrafanaPassword(m, "x-Y_z"));
  json data = doc(m, "Secret", "kube-prometheus-stack-grafana")["data"];
  EXPECT_EQ(data["admin-password"], encodeBase64("x-Y_z"));
  EXPECT_EQ(data["admin-user"], "YWRtaW4=");
  // Already changed: a second pass leaves it.
  ASSERT_TRUE(setGrafanaPassword(m, ""));
  // An empty password encodes to an empty string, so a second write would show up here.
  EXPECT_EQ(doc(m, "Secret", "kube-prometheus-stack-grafana")["data"]["admin-password"],
            encodeBase64("x-Y_z"));
}

TEST(ManifestEditsTest, LocalPathStorageUnderTheDataDirectory) {
  Manifest m = stream();
  setLocalPathProvisionerPath(m, "/srv/k8s/rke2");
  json data = doc(m, "ConfigMap", "local-path-config")["data"];
  // config.json is JSON held as text inside the ConfigMap, so it is compared as a string and key
  // order and spacing count. "/storage" is appended to the data directory.
  EXPECT_EQ(
      data["config.json"],
      R"({"nodePathMap":[{"node":"DEFAULT_PATH_FOR_NON_LISTED_NODES","paths":["/srv/k8s/rke2/storage"]}]})");
  EXPECT_EQ(data["setup"], "#!/bin/sh\nset -eu\n");
  // Its name merely begins with the target's name, so the match has to be exact.
  EXPECT_EQ(doc(m, "ConfigMap", "local-path-config-old")["data"]["config.json"], "{}");
}

TEST(ManifestEditsTest, CaptureCardOnAndOff) {
  Manifest off = stream();
  setupNapatechManifest(off, false);
  // Without the card the device plugin's DaemonSet is removed, 15 documents becoming 14; the -v2
  // one stays.
  EXPECT_EQ(off.docs.size(), 14u);
  for (const json& d : off.docs) EXPECT_NE(d["metadata"].value("name", ""), "napatech-device-plugin");
  doc(off, "DaemonSet", "napatech-device-plugin-v2");

  Manifest on = stream();
  setupNapatechManifest(on, true);
  EXPECT_EQ(on.docs.size(), 15u);
  json pod = doc(on, "Deployment", "sensor-core")["spec"]["template"]["spec"];
  EXPECT_EQ(pod["hostIPC"], true);
  // The resources are replaced as a whole: the cpu request from the stream is gone and only the
  // card limit remains.
  EXPECT_EQ(pod["containers"][0]["resources"], json::parse(R"({"limits":{"napatech.com/smartnic":1}})"));
  EXPECT_EQ(
      pod["containers"][0]["volumeMounts"],
      json::parse(R"([{"mountPath":"/data","name":"data"},{"mountPath":"/var/run/napatech","name":"napatech"},
                            {"mountPath":"/dev/shm","name":"shm"}])"));
  // Containers are picked by name, so a neighbour in the same pod gets neither mounts nor limits.
  EXPECT_EQ(pod["containers"][1], json::parse(R"({"name":"other","volumeMounts":[]})"));
  // The existing data volume stays first and the two new ones follow; each added mount refers to
  // its volume by name.
  EXPECT_EQ(pod["volumes"].size(), 3u);
  EXPECT_EQ(pod["volumes"][2], json::parse(R"({"name":"shm","hostPath":{"path":"/dev/shm"}})"));
}

TEST(ManifestEditsTest, PersistOnlyExistingKeys) {
  Manifest m = stream();
  // A key is updated only where a document already has it: Site::token goes to the Secret and not
  // to the ConfigMap, and "absent" goes nowhere. Secret values are stored as base64, so "new"
  // becomes bmV3.
  persistOptions(m, {{"Site::log_level", "info"}, {"Site::token", "new"}, {"Site::n", "5"}, {"absent", "x"}});
  json cm = doc(m, "ConfigMap", "options")["data"];
  EXPECT_EQ(cm["Site::log_level"], "info");
  EXPECT_EQ(cm["Site::n"], "5") << "a non-text value is replaced by the text";
  EXPECT_EQ(cm["Other::x"], "1");
  EXPECT_FALSE(cm.contains("absent"));
  EXPECT_FALSE(cm.contains("Site::token"));
  EXPECT_EQ(doc(m, "Secret", "secret-options")["data"], json({{"Site::token", "bmV3"}}));
}

}  // namespace
}  // namespace sw
