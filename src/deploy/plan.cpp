/*
 * Works out what a deploy would change, without changing it, and presents the answer as text or
 * JSON. PlanDeploy edits a decoded copy of the bundle, has the cluster dry-run it, turns each
 * answer into a PlannedObject and compares the manifest's images with containerd's list. The edits
 * must all come before the dry run and the image check, because both read the same edited
 * documents. Trouble reading the running configuration or the images becomes a note in the plan,
 * while a failed bundle, client or dry run ends it with an error.
 */
#include "deploy/plan.h"

#include <fmt/format.h>

#include <set>

#include "base/json_lookup.h"
#include "deploy/bundle.h"
#include "deploy/deploy.h"
#include "deploy/manifest_edits.h"
#include "host/image_ref.h"
#include "install/images.h"
#include "install/sensor_cluster.h"
#include "kube/client_factory.h"
#include "kube/kube_api_client.h"
#include "kube/resource_ops.h"
#include "kube/server_side_apply.h"
#include "sensorapi/sensor_api_client.h"

namespace sw {
namespace {

using nlohmann::json;

// A long list of paths says no more than its first few.
constexpr size_t kMaxFields = 20;

// Matches whole paths from the root, so a top-level "status" is skipped but a "spec.status" is
// still compared.
bool serverKept(const std::string& path) {
  static const std::set<std::string> kept = {
      "status",       "metadata.managedFields", "metadata.resourceVersion",  "metadata.generation",
      "metadata.uid", "metadata.selfLink",      "metadata.creationTimestamp"};
  return kept.count(path) > 0;
}

// Walks both values together and appends the path of each difference to out. The size test on
// entry stops the walk at kMaxFields paths, so a full list may be incomplete.
void diff(const json& a, const json& b, const std::string& path, std::vector<std::string>& out) {
  if (out.size() >= kMaxFields || serverKept(path)) return;
  if (a.is_object() && b.is_object()) {
    // The union of both key sets finds added and removed keys alike, and the set visits them in
    // sorted order, so the output is stable.
    std::set<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.insert(k);
    for (const auto& [k, v] : b.items()) keys.insert(k);
    for (const auto& k : keys) {
      std::string sub = path.empty() ? k : path + "." + k;
      auto ia = a.find(k);
      auto ib = b.find(k);
      // A key on one side only is reported by its own path, without listing what lies beneath it.
      if (ia == a.end() || ib == b.end()) {
        if (!serverKept(sub) && out.size() < kMaxFields) out.push_back(sub);
        continue;
      }
      diff(*ia, *ib, sub, out);
    }
    return;
  }
  // Elements are paired by index, which needs equal lengths. Going from one container to two falls
  // through to the last line and reports "spec.template.spec.containers" as a single path.
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (size_t i = 0; i < a.size(); ++i) diff(a[i], b[i], fmt::format("{}[{}]", path, i), out);
    return;
  }
  if (a != b) out.push_back(path.empty() ? "(whole object)" : path);
}

void collectImages(const json& node, std::vector<std::string>& out, std::set<std::string>& seen) {
  if (node.is_array()) {
    for (const auto& v : node) collectImages(v, out, seen);
    return;
  }
  if (!node.is_object()) return;
  // Containers can sit at any depth, as in a CronJob's pod template, so the search does not rely
  // on the object's kind. At each level init containers come before containers, and both keys are
  // left out of the descent below.
  for (const char* list : {"initContainers", "containers"}) {
    for (const auto& c : jsonArray(node, {list})) {
      std::string image = jsonText(c, {"image"});
      if (!image.empty() && seen.insert(image).second) out.push_back(image);
    }
  }
  for (const auto& [k, v] : node.items()) {
    if (k != "containers" && k != "initContainers") collectImages(v, out, seen);
  }
}

// The full form containerd lists an image under ("docker.io/library/busybox:latest").
std::string normalized(const std::string& ref) {
  auto r = parseNormalizedReference(ref);
  // A reference that does not parse is kept as written, so it can still match an identical string.
  if (!r) return ref;
  std::string out = r->domain + "/" + r->path;
  if (!r->tag.empty()) out += ":" + r->tag;
  if (!r->digest.empty()) out += "@" + r->digest;
  // The default tag is added only when there is no digest either: "busybox" becomes
  // "docker.io/library/busybox:latest", while "busybox@sha256:…" gets no tag.
  if (r->tag.empty() && r->digest.empty()) out += ":latest";
  return out;
}

// No current object means "created". With both the current and the applied object, the differing
// paths decide between "changed" and "unchanged". A current object without an applied one stays
// "unknown".
PlannedObject planned(const DryRunAnswer& a) {
  PlannedObject p{a.kind, a.nameSpace, a.name, "unknown", {}, a.error};
  if (!a.current) {
    p.action = "created";
  } else if (a.applied) {
    p.fields = changedFieldPaths(*a.current, *a.applied);
    p.action = p.fields.empty() ? "unchanged" : "changed";
  }
  return p;
}

}  // namespace

std::vector<std::string> changedFieldPaths(const json& before, const json& after) {
  std::vector<std::string> out;
  diff(before, after, "", out);
  return out;
}

std::vector<std::string> manifestImages(const std::vector<json>& documents) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : documents) collectImages(d, out, seen);
  return out;
}

Result<DeployPlan> PlanDeploy(Sensor& s) {
  bool k3s = s.Kubernetes.Distro == "k3s";
  auto manifest = decodeManifest(bundleVariant(k3s ? "k3s" : "rke2"));
  if (!manifest) return fail(wrap("error reading the manifest bundle", manifest.error()));
  if (auto st = editManifest(s, *manifest); !st) return fail(st.error());

  auto client = NewKubeAPIClient(k3s ? kK3sKubeconfig : kRke2Kubeconfig);
  if (!client) return fail(client.error());
  DeployPlan plan;
  // An upgrade carries the running configuration into the manifest; without it the plan would show the
  // carried settings as changes back to their defaults. One look at the API, no waiting.
  if (GetDeployment(**client, kSensorNamespace, "sensor-api")) {
    // A missing client is turned into a failed Status so that one check covers all three causes.
    // PersistConfig runs only after the health check passes.
    Status st = s.SensorAPIClient ? s.SensorAPIClient->Healthcheck() : Status(fail("no Sensor API client"));
    if (st) st = PersistConfig(s, *manifest);
    if (!st) plan.configNote = "the running configuration was not read: " + st.error().message();
  }
  setupNapatechManifest(*manifest, s.UseNapatech);

  auto answers = DryRunManifestDocuments(**client, manifest->docs);
  if (!answers) return fail(wrap("error asking the cluster for a dry run", answers.error()));

  for (const auto& a : *answers) plan.objects.push_back(planned(a));

  auto store = newContainerDClient();
  // A failure to connect is folded into the listing's result, so both end in the same note. The
  // planned objects are already filled in and are still returned.
  auto held = store ? (*store)->listImages() : Result<std::vector<std::string>>(fail(store.error()));
  if (!held) {
    plan.imagesNote = "containerd's images could not be listed: " + held.error().message();
    return plan;
  }
  std::set<std::string> have;
  for (const auto& h : *held) have.insert(normalized(h));
  for (const auto& image : manifestImages(manifest->docs)) {
    // Both sides are compared in normalised form, so "busybox" in a manifest matches the full name
    // containerd lists. The missing image is reported as the manifest spells it.
    if (!have.count(normalized(image))) plan.missingImages.push_back(image);
  }
  return plan;
}

std::string planText(const DeployPlan& plan) {
  std::string out;
  if (!plan.configNote.empty()) out += plan.configNote + "\n";
  for (const auto& o : plan.objects) {
    std::string id = o.nameSpace.empty() ? o.kind + "/" + o.name : o.kind + " " + o.nameSpace + "/" + o.name;
    // Padding the action to ten columns lines up the names, since "unchanged" is the longest at
    // nine.
    out += fmt::format("{:<10} {}", o.action, id);
    if (!o.fields.empty()) out += fmt::format(": {}", fmt::join(o.fields, ", "));
    if (!o.note.empty()) out += " (" + o.note + ")";
    out += "\n";
  }
  // The note has to be tested first: when the images could not be listed, missingImages is empty
  // too, and would read as if nothing were missing.
  if (!plan.imagesNote.empty()) {
    out += plan.imagesNote + "\n";
  } else if (plan.missingImages.empty()) {
    out += "containerd holds every image the manifests need\n";
  } else {
    out += "images the manifests need that containerd does not hold:\n";
    for (const auto& i : plan.missingImages) out += "  " + i + "\n";
  }
  return out;
}

// "objects" and "missingImages" are always present, even when empty; the notes and "fields" appear
// only when they have content. A reader should check "imagesNote" before taking an empty
// "missingImages" to mean that all images are held.
json planJSON(const DeployPlan& plan) {
  json objects = json::array();
  for (const auto& o : plan.objects) {
    json j = {{"kind", o.kind}, {"namespace", o.nameSpace}, {"name", o.name}, {"action", o.action}};
    if (!o.fields.empty()) j["fields"] = o.fields;
    if (!o.note.empty()) j["note"] = o.note;
    objects.push_back(std::move(j));
  }
  json j = {{"objects", std::move(objects)}, {"missingImages", plan.missingImages}};
  if (!plan.imagesNote.empty()) j["imagesNote"] = plan.imagesNote;
  if (!plan.configNote.empty()) j["configNote"] = plan.configNote;
  return j;
}

}  // namespace sw
