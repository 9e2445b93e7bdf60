#include "kube/server_side_apply.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/json_lookup.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/utf8.h"
#include "kube/crd_established.h"
#include "kube/discovery.h"
#include "kube/kube_api_client.h"
#include "kube/manifest_reader.h"
#include "kube/rest_mapper.h"

namespace sw {
namespace {

using nlohmann::json;

// How long a new definition's group version is read again until discovery lists its kind, and the pause.
constexpr int kDiscoveryListWaitSeconds = 30;
constexpr Duration kDiscoveryListPause{200};

std::string stringAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::pair<std::string, std::string> splitAPIVersion(const std::string& apiVersion) {
  size_t slash = apiVersion.find('/');
  if (slash == std::string::npos) return {"", apiVersion};
  return {apiVersion.substr(0, slash), apiVersion.substr(slash + 1)};
}

// The group versions whose resources an applied object may have changed: those a
// CustomResourceDefinition defines, or the storage group after a StorageClass.
std::vector<std::pair<std::string, std::string>> changedGroupVersions(const json& obj,
                                                                      const std::string& kind,
                                                                      const std::string& group,
                                                                      const std::string& version) {
  std::vector<std::pair<std::string, std::string>> out;
  if (kind == "StorageClass") {
    out.emplace_back(group, version);
    return out;
  }
  const json& spec = obj.contains("spec") && obj["spec"].is_object() ? obj["spec"] : json::object();
  std::string crdGroup = stringAt(spec, "group");
  if (crdGroup.empty()) return out;
  if (auto it = spec.find("versions"); it != spec.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      auto served = v.find("served");
      if (served != v.end() && served->is_boolean() && !served->get<bool>()) continue;
      std::string name = stringAt(v, "name");
      if (!name.empty()) out.emplace_back(crdGroup, name);
    }
  }
  std::string single = stringAt(spec, "version");  // the older single-version form
  if (!single.empty() && out.empty()) out.emplace_back(crdGroup, single);
  return out;
}

class Applier {
 public:
  explicit Applier(KubeAPIClient& client) : client_(client) {}

  Status start() {
    if (auto st = discovery_.fetchAll(client_.clientset()); !st) return fail(Error(st.error()).markFatal());
    return {};
  }

  // One document; a fatal error ends the stream.
  Status apply(json obj) {
    ++index_;
    if (obj.is_null()) return {};
    if (!obj.is_object()) return fail(fatalError(fmt::format("document {} is not an object", index_)));
    std::string kind = stringAt(obj, "kind");
    if (kind.empty()) return fail(fatalError(fmt::format("Object 'Kind' is missing in document {}", index_)));
    std::string apiVersion = stringAt(obj, "apiVersion");
    if (apiVersion.empty()) {
      return fail(fatalError(fmt::format("Object 'apiVersion' is missing in document {}", index_)));
    }
    if (obj.contains("metadata") && !obj["metadata"].is_object() && !obj["metadata"].is_null()) {
      return fail(fatalError(fmt::format("document {}: metadata is not an object", index_)));
    }
    auto [group, version] = splitAPIVersion(apiVersion);

    // A definition applied earlier may have changed this group version: read it again before mapping.
    if (auto node = stale_.extract({group, version}); !node.empty()) {
      // A real server serves a new definition's resources only once it is established, a moment
      // after it was stored; a discovery read before that would miss them and fail the mapping.
      for (const auto& [crd, crdKind] : node.mapped()) {
        if (auto st = WaitForEstablished(client_.clientset(), crd, kEstablishedWaitSeconds); !st) {
          return fail(Error(st.error()).markFatal());
        }
      }
      if (auto st = refreshUntilListed(group, version, node.mapped()); !st) return st;
    }
    if (!mapper_ || mapperGeneration_ != discovery_.generation()) {
      mapper_.emplace(discovery_.resources());
      mapperGeneration_ = discovery_.generation();
    }
    auto mapping = mapper_->mapping(group, version, kind);
    if (!mapping) return fail(Error(mapping.error()).markFatal());

    json& meta = obj["metadata"];
    if (meta.is_null()) meta = json::object();
    std::string nameSpace;
    if (mapping->namespaced) {
      nameSpace = stringAt(meta, "namespace");
      if (nameSpace.empty()) {
        nameSpace = "default";
        meta["namespace"] = nameSpace;
      }
    }
    std::string name = stringAt(meta, "name");
    std::string body = toGoJSON(obj);  // the bytes kubectl sends for the same document

    log::debug("creating {}/{}", kind, name);
    ApplyOptions options{kApplyFieldManager, true};
    Status st = retryReporting(
        fmt::format("{}/{} to be applied", kind, name), kApplyAttempts, Duration(1000),
        [&]() -> Status {
          auto r = client_.dynamicClient().apply(*mapping, nameSpace, name, body, options);
          if (!r) return fail(r.error());
          return {};
        },
        [](int attempt, const Error& e) {
          // The ingress controller's webhook refuses objects until the controller runs: expected, quiet.
          if (e.message().find(kIngressWebhookName) != std::string::npos) {
            log::trace("#{}: {}", attempt, e.message());
          } else {
            log::warn("#{}: {}", attempt, e.message());
          }
        });
    if (!st) return fail(wrap(fmt::format("error creating {}/{}", kind, name), st.error()));

    // Later documents must see what this one defined. Only the group versions it can have changed are
    // read again, once, when a document of theirs comes: a run of definitions in one group costs one
    // request, and definitions nothing in the stream uses cost none.
    if (kind == "CustomResourceDefinition" || kind == "StorageClass") {
      for (auto& gv : changedGroupVersions(obj, kind, group, version)) {
        auto& definitions = stale_[std::move(gv)];
        if (kind == "CustomResourceDefinition") definitions[name] = definedKind(obj);
      }
    }
    return {};
  }

 private:
  static std::string definedKind(const json& crd) {
    auto spec = crd.find("spec");
    if (spec == crd.end() || !spec->is_object()) return "";
    auto names = spec->find("names");
    return names != spec->end() && names->is_object() ? stringAt(*names, "kind") : "";
  }

  bool listed(const std::string& group, const std::string& version, const std::string& kind) const {
    for (const auto& r : discovery_.resources()) {
      if (r.group == group && r.version == version && r.kind == kind) return true;
    }
    return false;
  }

  // Discovery lists a newly established definition's resources only a moment after the server serves
  // them (404 for its group version until then): read the group version again until it lists every
  // kind defined there, for a bounded time. What is still missing then fails the mapping as before.
  Status refreshUntilListed(const std::string& group, const std::string& version,
                            const std::map<std::string, std::string>& definitions) {
    TimePoint deadline = clock().now() + Duration(int64_t(kDiscoveryListWaitSeconds) * 1000);
    while (true) {
      if (auto r = discovery_.refreshGroupVersion(client_.clientset(), group, version); !r) {
        return fail(Error(r.error()).markFatal());
      }
      std::string missing;
      for (const auto& [crd, crdKind] : definitions) {
        if (!crdKind.empty() && !listed(group, version, crdKind)) missing = crdKind;
      }
      if (missing.empty()) return {};
      if (clock().now() >= deadline) {
        log::debug("discovery does not list {} in {}/{} after {}s", missing, group, version,
                   kDiscoveryListWaitSeconds);
        return {};
      }
      log::trace("discovery does not list {} in {}/{} yet", missing, group, version);
      clock().sleep(kDiscoveryListPause);
    }
  }

  KubeAPIClient& client_;
  Discovery discovery_;
  std::optional<RestMapper> mapper_;
  // Group versions to read again before use, with the definitions (name → kind) to wait for first.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> stale_;
  int mapperGeneration_ = -1;
  int index_ = 0;
};

}  // namespace

Status ApplyManifest(KubeAPIClient& client, std::string manifest) {
  Applier applier(client);
  if (auto st = applier.start(); !st) return st;
  Status result;
  Status read = readManifestDocuments(manifest, [&](json&& doc) {
    result = applier.apply(std::move(doc));
    return static_cast<bool>(result);
  });
  manifest.clear();
  manifest.shrink_to_fit();
  if (!result) return result;
  // A stream that turns unreadable counts as ended; the documents before the fault are applied.
  if (!read) log::warn("manifest stream ends early: {}", read.error().message());
  return {};
}

Result<std::vector<DryRunAnswer>> DryRunManifestDocuments(KubeAPIClient& client,
                                                          const std::vector<json>& documents) {
  Discovery discovery;
  if (auto st = discovery.fetchAll(client.clientset()); !st) return fail(st.error());
  RestMapper mapper(discovery.resources());
  std::vector<DryRunAnswer> answers;
  for (const auto& doc : documents) {
    if (!doc.is_object()) continue;
    DryRunAnswer a;
    a.kind = jsonText(doc, {"kind"});
    a.name = jsonText(doc, {"metadata", "name"});
    auto [group, version] = splitAPIVersion(jsonText(doc, {"apiVersion"}));
    auto mapping = mapper.mapping(group, version, a.kind);
    if (!mapping) {
      a.error = "not served by the cluster yet";
      answers.push_back(std::move(a));
      continue;
    }
    json obj = doc;
    if (mapping->namespaced) {
      a.nameSpace = jsonText(doc, {"metadata", "namespace"});
      if (a.nameSpace.empty()) a.nameSpace = "default";
      obj["metadata"]["namespace"] = a.nameSpace;
    }
    RestClient& dynamic = client.dynamicClient();
    if (auto cur = dynamic.get(*mapping, a.nameSpace, a.name)) {
      a.current = std::move(*cur);
    } else if (!cur.error().isNotFound()) {
      a.error = printable(cur.error().message());
    }
    if (auto r =
            dynamic.apply(*mapping, a.nameSpace, a.name, toGoJSON(obj), {kApplyFieldManager, true, true})) {
      a.applied = std::move(*r);
    } else if (a.error.empty()) {
      a.error = printable(r.error().message());
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

Status ApplyManifestDocuments(KubeAPIClient& client, std::vector<json> documents) {
  Applier applier(client);
  if (auto st = applier.start(); !st) return st;
  for (auto& doc : documents) {
    if (auto st = applier.apply(std::move(doc)); !st) return st;
  }
  return {};
}

}  // namespace sw
