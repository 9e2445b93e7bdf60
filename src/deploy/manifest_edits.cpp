/*
 * Turns the bundle text into JSON documents and adapts them in place to one host. Each pass walks
 * all documents, picks its targets by kind, name or label, and writes only to those; one that
 * matches nothing changes nothing and still reports success. The lookup helpers return pointers
 * into the documents, with null for a missing node, so tests can be chained without exceptions.
 * The passes share no state but the Manifest, so where two write the same key the later one wins:
 * options carried over from a running Sensor go in after the host edits.
 */
#include "deploy/manifest_edits.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/yaml.h"

namespace sw {
namespace {

using nlohmann::json;

// Typed lookups: a node of another type is as good as missing.
const json* member(const json& j, const char* key) {
  // Indexing a non-object by key would throw, so the type is tested first. A key whose value is
  // JSON null still gives a non-null pointer.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
json* member(json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
// Accepts a null pointer, which lets callers pass a lookup's result straight in.
bool isText(const json* j, std::string_view v) {
  return j && j->is_string() && j->get_ref<const std::string&>() == v;
}
// Used for names that carry a varying prefix or suffix; isText is the choice where one exact
// object is meant.
bool textContains(const json* j, std::string_view v) {
  return j && j->is_string() && j->get_ref<const std::string&>().find(v) != std::string::npos;
}
const json* name(const json& doc) {
  const json* meta = member(doc, "metadata");
  return meta && meta->is_object() ? member(*meta, "name") : nullptr;
}
// spec.template.spec when all three are mappings.
json* podSpec(json& doc) {
  // Null at any level carries down to the result, so documents without a pod template, such as a
  // Service, are simply not matched.
  json* spec = member(doc, "spec");
  json* tmpl = spec ? member(*spec, "template") : nullptr;
  json* pod = tmpl ? member(*tmpl, "spec") : nullptr;
  return pod && pod->is_object() ? pod : nullptr;
}

// Unbiased draw below `n` from the secure source.
Result<size_t> secureIndex(size_t n) {
  // The limit is a multiple of n, and draws at or above it are thrown away, because a plain
  // remainder would favour low values. For n = 10 the limit is 4294967290, so the six highest
  // values are redrawn. n must not be zero.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<uint32_t>(n);
  for (;;) {
    uint32_t r = 0;
    if (auto st = secureRandomBytes(&r, sizeof r); !st) return fail(st.error());
    if (r < limit) return r % n;
  }
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
  auto docs = yaml::parseAll(
      text, {.schema = yaml::Schema::Kubernetes});  // the values kubectl would send for this text
  if (!docs) return fail(wrap("failed to decode", docs.error()));
  Manifest m;
  for (auto& d : *docs) {
    // Empty documents between separators parse as null and are dropped, so later passes and the
    // apply see only real content.
    if (!d.is_null()) m.docs.push_back(std::move(d));
  }
  return m;
}

std::string encodeManifest(const Manifest& m) {
  std::string out;
  for (size_t i = 0; i < m.docs.size(); ++i) {
    // The separator has no newline before it, so it relies on each emitted document ending with
    // one. A single document gets no separator.
    if (i > 0) out += "---\n";
    out += yaml::emit(m.docs[i], {.indent = 4});
  }
  return out;
}

// Values under a Secret's data are base64 by Kubernetes' rules, hence the encoding. The key is
// added when the Secret lacks it.
void setSensorAPIPassword(Manifest& m, const std::string& password) {
  for (json& doc : m.docs) {
    json* data = member(doc, "data");
    if (!isText(member(doc, "kind"), "Secret") || !textContains(name(doc), "talvor-api-secret-") || !data ||
        !data->is_object())
      continue;
    (*data)["sensorApiPassword"] = encodeBase64(password);
  }
  log::debug("set sensor api password");
}

// Both values are written explicitly, so the bundle's own hostNetwork setting never decides. On
// the host network the bundle's dnsPolicy is kept.
void setSensorAPINetworkMode(Manifest& m, bool hostNetwork) {
  for (json& doc : m.docs) {
    json* pod = podSpec(doc);
    if (!isText(member(doc, "kind"), "Deployment") || !textContains(name(doc), "sensor-api") || !pod)
      continue;
    (*pod)["hostNetwork"] = hostNetwork;
    // Off the host network the cluster's default DNS policy is the right one.
    if (!hostNetwork) pod->erase("dnsPolicy");
  }
  log::info("sensor-api hostNetwork set to: {}", hostNetwork);
}

// The name test also matches ingress-nginx-controller-admission; the LoadBalancer test is what
// narrows it to the service that faces outside.
void setIngressPorts(Manifest& m, int64_t http, int64_t https) {
  for (json& doc : m.docs) {
    json* spec = member(doc, "spec");
    if (!isText(member(doc, "kind"), "Service") || !textContains(name(doc), "ingress-nginx-controller") ||
        !spec || !textContains(member(*spec, "type"), "LoadBalancer"))
      continue;
    json* ports = member(*spec, "ports");
    if (!ports || !ports->is_array()) continue;
    for (json& p : *ports) {
      // Ports are found by name, not position, and others keep their numbers. A match also proves
      // the entry is an object, so the assignment can't throw.
      if (isText(member(p, "name"), "http")) p["port"] = http;
      if (isText(member(p, "name"), "https")) p["port"] = https;
    }
  }
  log::info("using ingress ports http:{} https:{}", http, https);
}

namespace {

// The network address of an IPv4 range in address/prefix notation, as a host-order number.
Result<uint32_t> networkAddress(std::string_view cidr) {
  std::string text(cidr);
  size_t slash = text.find('/');
  auto invalid = [&] { return fail(Error(fmt::format("invalid CIDR address: {}", text))); };
  if (slash == std::string::npos) return invalid();
  std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
  // At most two digits are let through, so the conversion below can neither overflow nor throw; 33
  // to 99 are turned away by the range test.
  if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) return invalid();
  int prefix = std::stoi(bits);
  in_addr a{};
  if (prefix > 32 || ::inet_pton(AF_INET, addr.c_str(), &a) != 1) return invalid();
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return ntohl(a.s_addr) & mask;
}

std::string dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

}  // namespace

// Ports 8080 and 443 name only listen_port (8080); 8080 and 8443 name both keys, joined by "and".
std::string ignoredIngressPortsWarning(int64_t http, int64_t https) {
  std::string set;
  if (http != 80) set = fmt::format("sensor.api.ingress.listen_port ({})", http);
  if (https != 443) {
    if (!set.empty()) set += " and ";
    set += fmt::format("sensor.api.ingress.listen_port_ssl ({})", https);
  }
  if (set.empty()) return "";
  return set + " not applied under rke2: its ingress controller listens on 80 and 443";
}

Result<std::string> cniHostAddress(std::string_view cidr) {
  auto network = networkAddress(cidr);
  if (!network) return fail(network.error());
  return dotted(*network + 1);  // wraps modulo 2^32
}

Result<std::string> canalHostAddress(std::string_view cidr) {
  auto network = networkAddress(cidr);
  if (!network) return fail(network.error());
  return dotted(*network);
}

Status setCNIEndpointAddress(Manifest& m, const std::string& clusterCIDR, const std::string& distro) {
  // Worked out before the loop, so a bad range returns an error with no document changed.
  auto address = distro == "k3s" ? cniHostAddress(clusterCIDR) : canalHostAddress(clusterCIDR);
  if (!address) return fail(wrap("error getting cni host address", address.error()));
  for (json& doc : m.docs) {
    const json* meta = member(doc, "metadata");
    const json* labels = meta ? member(*meta, "labels") : nullptr;
    const json* mark = labels ? member(*labels, kDynamicEndpointLabel) : nullptr;
    // The label must be present with a value: an EndpointSlice carrying it as an empty string is
    // passed over.
    if (!isText(member(doc, "kind"), "EndpointSlice") || !mark || isText(mark, "")) continue;
    json* endpoints = member(doc, "endpoints");
    if (!endpoints || !endpoints->is_array()) continue;
    for (json& e : *endpoints) {
      // Replaces the whole address list, so placeholders from the bundle do not survive beside the
      // real address.
      if (e.is_object()) e["addresses"] = json::array({*address});
    }
  }
  log::info("using CNI endpoints address ip:{}", *address);
  return {};
}

Result<std::string> generatePassword() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::string_view kSymbols = "!\"#$%&()*+,-./:<=>?@[\\]^_`{|}~";
  std::string out;
  // Each call draws from its own copy of the set. The three sets have no character in common, so
  // removing drawn characters within a set is enough to keep the whole password free of repeats.
  auto draw = [&](std::string_view set, int count) -> Status {
    std::string pool(set);
    for (int i = 0; i < count; ++i) {
      auto k = secureIndex(pool.size());
      if (!k) return fail(k.error());
      out += pool[*k];
      pool.erase(*k, 1);  // no character twice
    }
    return {};
  };
  // The fixed counts guarantee that every password has letters, digits and symbols, whatever the
  // random draws give.
  if (auto st = draw(kLetters, 8); !st) return fail(st.error());
  if (auto st = draw(kDigits, 2); !st) return fail(st.error());
  if (auto st = draw(kSymbols, 2); !st) return fail(st.error());
  // A Fisher-Yates shuffle; without it the letters would always fill the first eight places. The
  // partner is drawn from 0 to i inclusive, hence i + 1: the first round draws from 12 positions,
  // the last from 2.
  for (size_t i = out.size() - 1; i > 0; --i) {
    auto k = secureIndex(i + 1);
    if (!k) return fail(k.error());
    std::swap(out[i], out[*k]);
  }
  return out;
}

// The password is neither logged nor returned; after this call it exists only in the matching
// Secret.
Status setGrafanaPassword(Manifest& m, std::string password) {
  if (password.empty()) {
    auto generated = generatePassword();
    if (!generated) return fail(wrap("failed to generate random password", generated.error()));
    password = std::move(*generated);
  }
  for (json& doc : m.docs) {
    json* data = member(doc, "data");
    // The comparison is with the encoded text as it stands in the document, so a Secret that
    // already has another password keeps it.
    if (!isText(member(doc, "kind"), "Secret") || !textContains(name(doc), "kube-prometheus-stack-grafana") ||
        !data || !isText(member(*data, "admin-password"), kStockGrafanaPassword))
      continue;
    (*data)["admin-password"] = encodeBase64(password);
  }
  log::debug("grafana password set");
  return {};
}

// The path is joined with exactly one slash where the directory ends in none or one: /data and
// /data/ both give /data/storage. An empty directory gives /storage.
void setLocalPathProvisionerPath(Manifest& m, const std::string& dataDir) {
  std::string storage = dataDir;
  if (storage.empty() || storage.back() != '/') storage += '/';
  storage += "storage";
  // The ConfigMap holds this JSON as a string, so it is serialized first: nodePathMap becomes an
  // array with one entry, whose paths array holds the one directory. The whole config.json is
  // replaced.
  nlohmann::ordered_json config = {
      {"nodePathMap", {{{"node", "DEFAULT_PATH_FOR_NON_LISTED_NODES"}, {"paths", {storage}}}}}};
  std::string text = config.dump();
  for (json& doc : m.docs) {
    json* data = member(doc, "data");
    if (!isText(member(doc, "kind"), "ConfigMap") || !isText(name(doc), "local-path-config") || !data ||
        !data->is_object())
      continue;
    (*data)["config.json"] = text;
  }
  log::debug("local-path-provisioner paths set");
}

// The two cases touch different objects: without a card a document is removed, with one the
// sensor-core Deployment is extended. The additions are appended without looking for earlier ones,
// so run this once per decoded manifest.
void setupNapatechManifest(Manifest& m, bool useNapatech) {
  if (!useNapatech) {
    auto plugin = [](const json& doc) {
      return isText(member(doc, "kind"), "DaemonSet") && isText(name(doc), "napatech-device-plugin");
    };
    // Survivors are moved into a new list, which keeps their order. The test must come before the
    // move, since a moved-from document no longer has its kind and name.
    std::vector<json> kept;
    for (json& doc : m.docs) {
      if (plugin(doc)) {
        log::debug("removing napatech-device-plugin daemon set");
        continue;
      }
      kept.push_back(std::move(doc));
    }
    m.docs = std::move(kept);
    return;
  }
  for (json& doc : m.docs) {
    json* pod = podSpec(doc);
    if (!pod || !isText(member(doc, "kind"), "Deployment") || !isText(name(doc), "sensor-core")) continue;
    (*pod)["hostIPC"] = true;
    if (json* containers = member(*pod, "containers"); containers && containers->is_array()) {
      for (json& c : *containers) {
        if (!isText(member(c, "name"), "software-sensor")) continue;
        // Replaces any resources the container had, requests included, with a limit of one card.
        c["resources"] = {{"limits", {{"napatech.com/smartnic", 1}}}};
        if (json* mounts = member(c, "volumeMounts"); mounts && mounts->is_array()) {
          mounts->push_back({{"mountPath", "/var/run/napatech"}, {"name", "napatech"}});
          mounts->push_back({{"mountPath", "/dev/shm"}, {"name", "shm"}});
        }
      }
    }
    // The volume names must match those of the mounts above, as Kubernetes pairs them by name.
    // Lists that the bundle lacks are not created.
    if (json* volumes = member(*pod, "volumes"); volumes && volumes->is_array()) {
      volumes->push_back({{"name", "napatech"}, {"hostPath", {{"path", "/var/run/napatech"}}}});
      volumes->push_back({{"name", "shm"}, {"hostPath", {{"path", "/dev/shm"}}}});
    }
  }
}

void persistOptions(Manifest& m, const std::map<std::string, std::string>& options) {
  for (json& doc : m.docs) {
    const json* kind = member(doc, "kind");
    json* data = member(doc, "data");
    if (!kind || !kind->is_string() || !data || !data->is_object()) continue;
    bool secret = isText(kind, "Secret");
    for (const auto& [option, value] : options) {
      // Only keys already in the document are written, so an option the new bundle no longer has
      // is dropped rather than carried along. One option can update several documents.
      json* current = member(*data, option.c_str());
      // An equal value is skipped to keep the log to real changes. The log lines name the option
      // but leave out its value, which may be a secret.
      if (!current || isText(current, value)) continue;
      if (secret) {
        *current = encodeBase64(value);
        log::info("persisting secret option: '{}'", option);
      } else {
        *current = value;
        log::info("persisting config option: '{}'", option);
      }
    }
  }
}

}  // namespace sw
