/*
 * Gathers diagnostics about this host into one .tar.gz with credentials replaced. runSupportBundle
 * first collects the known secrets, because Bundle needs them when it is built. Each source is
 * then added as text or noted as missing, so one that fails does not stop the rest; only making or
 * writing the archive is fatal. Settings and YAML files are redacted by key name in redactTree and
 * then, like all collected text, by value in Bundle. archive comes last, since it turns the notes
 * gathered so far into collection.txt.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/json_lookup.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tar_gz.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "cli/build_info.h"
#include "cli/handlers.h"
#include "cli/preflight_report.h"
#include "cli/version_info.h"
#include "install/image_lists.h"
#include "install/images.h"
#include "install/sensor_cluster.h"
#include "kube/client_factory.h"

namespace sw::cli {
namespace {

constexpr const char* kRedacted = "[REDACTED]";
constexpr int kServiceLogLines = 1000;
constexpr int kPodLogLines = 1000;
constexpr int kPodLogBytes = 256 * 1024;
constexpr size_t kMaxSensorPods = 64;

// Keys whose values are credentials wherever they appear (settings, distribution configuration, registry
// configuration): any part of the key's name, without regard to case.
bool secretKey(std::string key) {
  // The cast to unsigned char in the lambda is needed because tolower is undefined for negative
  // values. Matching on parts of a name leans towards hiding: "registryPassword" matches, and so
  // does "author", through "auth".
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : {"password", "token", "secret", "auth", "key"}) {
    if (key.find(w) != std::string::npos) return true;
  }
  return false;
}

// Works in place. Once a key matches, everything below it counts as secret: in {"auth": {"user":
// "x"}} the "x" is replaced although "user" is no secret key. Empty strings stay, so a reader can
// still see that a value was not set.
void redactTree(nlohmann::json& j, bool underSecret) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) redactTree(it.value(), underSecret || secretKey(it.key()));
  } else if (j.is_array()) {
    for (auto& v : j) redactTree(v, underSecret);
  } else if (underSecret && j.is_string() && !j.get<std::string>().empty()) {
    // Only texts: a boolean (secrets-encryption: true) or a number gives nothing away.
    j = kRedacted;
  }
}

// What goes into the archive, and what could not be had.
class Bundle {
 public:
  // No entry may be empty: find would match an empty string at every position and the loop in
  // scrub would not end. runSupportBundle removes such entries beforehand.
  explicit Bundle(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    // Longest first, so a secret that contains another is replaced whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }

  void add(const std::string& name, const std::string& text) {
    files_.emplace_back(name, scrub(text));
    notes_ += fmt::format("collected  {}\n", name);
  }
  // The reason is scrubbed as well, because an error message can quote a secret and this text goes
  // to both the log and collection.txt.
  void missing(const std::string& name, const std::string& why) {
    std::string text = printable(scrub(why));
    log::warn("support bundle: could not collect {}: {}", name, text);
    notes_ += fmt::format("missing    {}: {}\n", name, text);
  }
  template <class T>
  void addOr(const std::string& name, const Result<T>& r) {
    if (r) {
      add(name, *r);
    } else {
      missing(name, r.error().message());
    }
  }

  Result<std::string> archive(const std::string& top) {
    TarWriter tar;
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The notes go in front so that collection.txt is the first entry. This changes files_, so
    // archive is meant to be called once per bundle.
    files_.emplace(files_.begin(), "collection.txt", notes_);
    for (const auto& [name, text] : files_) {
      // All entries sit below one top directory and are readable by their owner only when
      // unpacked.
      if (auto st = tar.add(top + "/" + name, text, 0600, now); !st) return fail(st.error());
    }
    return gzipCompress(tar.finish());
  }

 private:
  // Every known secret goes, wherever it stands (also inside other words), then whatever the logger
  // knows as secret in its quoted and encoded forms.
  std::string scrub(std::string text) const {
    // The search resumes behind the inserted marker. Otherwise a secret that is itself part of the
    // marker's text, such as "REDA", would be found inside it again and again. With the secret
    // "abcd", "xabcdy" becomes "x[REDACTED]y".
    for (const auto& s : secrets_) {
      for (size_t at = text.find(s); at != std::string::npos;
           at = text.find(s, at + std::strlen(kRedacted))) {
        text.replace(at, s.size(), kRedacted);
      }
    }
    text = log::redactWith(text, secrets_);
    return log::redact(text);
  }

  std::vector<std::string> secrets_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string notes_;
};

std::string serviceName(const Sensor& s) { return s.Kubernetes.Distro == "rke2" ? "rke2-server" : "k3s"; }

// The secrets this host holds besides the settings': the distribution's join tokens.
std::vector<std::string> hostSecrets(const Sensor& s) {
  std::vector<std::string> out;
  // Both distributions are searched whatever the settings say, and files that cannot be read are
  // skipped.
  for (const char* dir : {"/var/lib/rancher/k3s", "/var/lib/rancher/rke2"}) {
    for (const char* f : {"server/token", "server/node-token", "server/agent-token"}) {
      auto text = fs().readFile(joinPath(dir, f));
      if (!text) continue;
      std::string t = trimSpace(*text);
      // The full token goes in first, then its last part: "K10ab::server:pass1" gives that text
      // and "pass1". A token without a colon, or with nothing after the last one, gives a single
      // entry.
      out.push_back(t);
      // K10<ca hash>::<user>:<password>: the password alone may appear elsewhere.
      if (auto colon = t.rfind(':'); colon != std::string::npos && colon + 1 < t.size())
        out.push_back(t.substr(colon + 1));
    }
  }
  if (!s.Tailscale.AuthKey.empty()) {
    // AuthKey is a path, so the secret is the file's trimmed content.
    if (auto key = fs().readFile(s.Tailscale.AuthKey)) out.push_back(trimSpace(*key));
  }
  return out;
}

Result<std::string> commandText(Command c) {
  c.combineOutput = true;
  CommandOutput o = runner().run(c);
  // Failing is an error only when there is no output. `systemctl status` exits with a non-zero
  // status for a stopped service, which is just when its text is wanted, so the text is kept and
  // the status message appended.
  if (!o.status && o.out.empty()) return fail(o.status.error());
  std::string text = o.out;
  if (!o.status) text += fmt::format("\n({})\n", o.status.error().message());
  return text;
}

Result<std::string> yamlFileRedacted(const std::string& path) {
  auto text = fs().readRegularFile(path, 1 << 20);
  if (!text) return fail(text.error());
  // Redaction by key needs a parsed tree. A file that does not parse is therefore left out rather
  // than included as raw text.
  auto docs = yaml::parseAll(*text);
  if (!docs) return fail(wrap("not included, it does not parse as YAML", docs.error()));
  std::string out;
  for (auto& d : *docs) {
    redactTree(d, false);
    if (!out.empty()) out += "---\n";
    out += yaml::emit(d);
  }
  return out;
}

std::string versionText() { return currentVersion().ToJSON() + "\n"; }

// The "?" for an absent condition keeps the number of columns constant in the node and pod tables.
std::string conditionStatus(const nlohmann::json& obj, const std::string& type) {
  for (const auto& c : jsonArray(obj, {"status", "conditions"})) {
    if (jsonText(c, {"type"}) == type) return jsonText(c, {"status"});
  }
  return "?";
}

Result<std::string> nodesText(RestClient& c) {
  auto nodes = c.getPath("/api/v1/nodes");
  if (!nodes) return fail(nodes.error());
  std::string out = "NAME READY KUBELET OS\n";
  for (const auto& n : jsonArray(*nodes, {"items"})) {
    out += fmt::format("{} {} {} {}\n", jsonText(n, {"metadata", "name"}), conditionStatus(n, "Ready"),
                       jsonText(n, {"status", "nodeInfo", "kubeletVersion"}),
                       jsonText(n, {"status", "nodeInfo", "osImage"}));
  }
  return out;
}

// Sums over the pod's containers; a pod without container statuses yet counts as 0.
int restarts(const nlohmann::json& pod) {
  int n = 0;
  for (const auto& cs : jsonArray(pod, {"status", "containerStatuses"})) {
    if (const auto* r = jsonAt(cs, {"restartCount"}); r != nullptr && r->is_number_integer())
      n += r->get<int>();
  }
  return n;
}

Result<std::string> podsText(RestClient& c) {
  auto pods = c.getPath("/api/v1/pods");
  if (!pods) return fail(pods.error());
  std::string out = "NAMESPACE NAME PHASE READY RESTARTS NODE\n";
  for (const auto& p : jsonArray(*pods, {"items"})) {
    out += fmt::format("{} {} {} {} {} {}\n", jsonText(p, {"metadata", "namespace"}),
                       jsonText(p, {"metadata", "name"}), jsonText(p, {"status", "phase"}),
                       conditionStatus(p, "Ready"), restarts(p), jsonText(p, {"spec", "nodeName"}));
  }
  return out;
}

Result<std::string> eventsText(RestClient& c) {
  auto events = c.getPath("/api/v1/events");
  if (!events) return fail(events.error());
  std::string out;
  for (const auto& e : jsonArray(*events, {"items"})) {
    std::string when = jsonText(e, {"lastTimestamp"});
    // Events written through the newer events API may carry only eventTime.
    if (when.empty()) when = jsonText(e, {"eventTime"});
    out += fmt::format("{} {} {} {}/{}/{}: {}\n", when, jsonText(e, {"type"}), jsonText(e, {"reason"}),
                       jsonText(e, {"involvedObject", "namespace"}), jsonText(e, {"involvedObject", "kind"}),
                       jsonText(e, {"involvedObject", "name"}), jsonText(e, {"message"}));
  }
  return out;
}

void addPodLogs(Bundle& b, RestClient& c) {
  auto pods = c.getPath(fmt::format("/api/v1/namespaces/{}/pods", kSensorNamespace));
  // The name "logs/" stands for the whole directory in the notes, since no single pod is known at
  // this point.
  if (!pods) return b.missing("logs/", pods.error().message());
  size_t n = 0;
  for (const auto& p : jsonArray(*pods, {"items"})) {
    std::string pod = jsonText(p, {"metadata", "name"});
    // The pod name becomes part of a path in the archive and of the request, so names with a slash
    // or ".." are passed over. They do not count towards the limit below.
    if (pod.empty() || pod.find('/') != std::string::npos || pod.find("..") != std::string::npos) continue;
    // The 65th usable pod adds one note and ends the loop; the logs of the first 64 stay in the
    // bundle.
    if (++n > kMaxSensorPods) {
      b.missing("logs/", fmt::format("more than {} pods; the rest are left out", kMaxSensorPods));
      return;
    }
    for (const auto& ct : jsonArray(p, {"spec", "containers"})) {
      std::string container = jsonText(ct, {"name"});
      if (container.empty() || container.find('/') != std::string::npos) continue;
      std::string name = fmt::format("logs/{}_{}.log", pod, container);
      std::string text;
      Status st =
          c.stream(fmt::format("/api/v1/namespaces/{}/pods/{}/log?container={}&tailLines={}&limitBytes={}",
                               kSensorNamespace, pod, container, kPodLogLines, kPodLogBytes),
                   [&](std::string_view piece) {
                     // The size is tested before the append, so the last piece may carry the text
                     // past 262144 bytes; the substr below cuts it back. Later pieces are ignored.
                     if (text.size() < static_cast<size_t>(kPodLogBytes)) text.append(piece);
                   });
      // A stream that breaks off is noted as missing, and the part already received is dropped.
      if (!st) {
        b.missing(name, st.error().message());
        continue;
      }
      b.add(name, text.substr(0, kPodLogBytes));
    }
  }
}

void addServiceState(Bundle& b, const Sensor& s) {
  std::string svc = serviceName(s);
  // Having systemctl on the path selects systemd; otherwise the service is taken to run under
  // runit.
  if (!lookPath("systemctl").empty()) {
    b.addOr("service-status.txt",
            commandText({.program = "systemctl", .args = {"status", "--no-pager", svc}}));
    b.addOr("service-log.txt",
            commandText({.program = "journalctl",
                         .args = {"-u", svc, "-n", std::to_string(kServiceLogLines), "--no-pager"}}));
    return;
  }
  b.addOr("service-status.txt", commandText({.program = "sv", .args = {"status", svc}}));
  // Under runit the service logs through syslog with the service's tag.
  for (const char* f : {"/var/log/messages", "/var/log/syslog"}) {
    // Reads at most 256 MiB. The first file that can be read is the only one used, even if none of
    // its lines match.
    auto text = fs().readRegularFile(f, 256ull << 20);
    if (!text) continue;
    std::vector<std::string> picked;
    size_t start = 0;
    for (size_t nl; start < text->size(); start = nl + 1) {
      nl = text->find('\n', start);
      // A last line without a newline ends at the end of the text; start then lies beyond it and
      // the loop stops.
      if (nl == std::string::npos) nl = text->size();
      std::string line = text->substr(start, nl - start);
      if (line.find(s.Kubernetes.Distro) != std::string::npos) picked.push_back(std::move(line));
    }
    // Keeps the newest lines: of 2500 matches the first 1500 are dropped.
    if (picked.size() > static_cast<size_t>(kServiceLogLines))
      picked.erase(picked.begin(), picked.end() - kServiceLogLines);
    b.add("service-log.txt", fmt::format("{}\n", fmt::join(picked, "\n")));
    return;
  }
  b.missing("service-log.txt", "no system log at /var/log/messages or /var/log/syslog");
}

void addHostFigures(Bundle& b, const Sensor& s) {
  b.addOr("disk.txt", commandText({.program = "df", .args = {"-h"}}));
  b.addOr("memory.txt", fs().readFile("/proc/meminfo"));
}

std::string defaultName() {
  char host[256] = {};
  // The last byte is held back from gethostname and the array starts zeroed, so the name is
  // terminated even if it was cut short.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
  std::string h = host;
  for (auto& c : h) {
    // Makes the host name fit for a file name: "my host" becomes "my_host".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // UTC, so that names from hosts in different time zones can be compared.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("sablewire-support-{}-{}.tar.gz", h, stamp);
}

}  // namespace

int runSupportBundle(Sensor& s, const nlohmann::json& settings, const std::string& out) {
  std::vector<std::string> secrets = {s.API.Password, s.Bootstrap.Credentials.RegistryPassword,
                                      s.Pairing.Token};
  for (auto& h : hostSecrets(s)) secrets.push_back(std::move(h));
  // Very short values would also replace harmless text all over the bundle, and empty ones would
  // keep scrub from ending. A value of 4 characters is still kept.
  secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [](const auto& x) { return x.size() < 4; }),
                secrets.end());
  Bundle b(secrets);

  b.add("version.json", versionText());
  // A copy, because redactTree changes its argument. Redacting by key also covers credentials that
  // are not among the secrets listed above.
  nlohmann::json shown = settings;
  redactTree(shown, false);
  b.add("settings.yaml", yaml::emit(shown));
  b.add("preflight.txt", preflightTable(preflightFor(s, "")));
  for (const char* distro : {"k3s", "rke2"}) {
    for (const char* f : {"config.yaml", "registries.yaml"}) {
      std::string path = fmt::format("/etc/rancher/{}/{}", distro, f);
      // An absent file gets no note, as a host normally has only one of the two distributions.
      if (!fs().exists(path)) continue;
      b.addOr(fmt::format("{}/{}", distro, f), yamlFileRedacted(path));
    }
  }
  addServiceState(b, s);

  // Without a client all four cluster entries are noted as missing and the collection goes on, so
  // a bundle can still be made with the cluster down.
  if (auto client = GetClient(); !client) {
    for (const char* n : {"nodes.txt", "pods.txt", "events.txt", "logs/"})
      b.missing(n, client.error().message());
  } else {
    b.addOr("nodes.txt", nodesText(**client));
    b.addOr("pods.txt", podsText(**client));
    b.addOr("events.txt", eventsText(**client));
    addPodLogs(b, **client);
  }

  if (auto store = newContainerDClient(); !store) {
    b.missing("images.txt", store.error().message());
  } else if (auto images = (*store)->listImages(); !images) {
    b.missing("images.txt", images.error().message());
  } else {
    b.add("images.txt", fmt::format("{}\n", fmt::join(*images, "\n")));
  }
  addHostFigures(b, s);

  std::string path = out.empty() ? defaultName() : out;
  std::string top = baseName(path);
  // The longest ending comes first: "a.tar.gz" gives "a", whereas trying ".gz" first would leave
  // "a.tar". The size test keeps a name that is nothing but an ending, such as ".tgz", from
  // becoming empty.
  for (const char* ext : {".tar.gz", ".tgz", ".gz"}) {
    std::string e = ext;
    if (top.size() > e.size() && top.compare(top.size() - e.size(), e.size(), e) == 0) {
      top.resize(top.size() - e.size());
      break;
    }
  }
  if (top.empty()) top = "sablewire-support";
  auto data = b.archive(top);
  if (!data) return fatal(wrap("could not make the support bundle", data.error()));
  // Readable by the owner only, as the bundle still holds logs and configuration of the host.
  if (auto st = fs().writeFile(path, *data, 0600); !st)
    return fatal(wrap("could not write the support bundle", st.error()));
  std::printf("wrote %s\n", path.c_str());
  return 0;
}

}  // namespace sw::cli
