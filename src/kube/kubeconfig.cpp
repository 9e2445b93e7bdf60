/*
 * Turns a kubeconfig, or the service account of the pod it runs in, into one KubeConfig that holds
 * the server address and the credentials as text. Parsing starts at current-context, which names a
 * cluster entry and a user entry; the address and the CA come from the first, the certificate, key
 * and token from the second. File references are read during the load, so the result no longer
 * depends on those files. Contradictory or incomplete settings end the load with an error, not a
 * partial config.
 */
#include "kube/kubeconfig.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/yaml.h"

namespace sw {
namespace {

using nlohmann::json;

constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
// A kubeconfig and the certificate, key and token files it names are a few kilobytes; a generous cap keeps
// a wrong path (a device, a huge file) from exhausting memory.
constexpr uint64_t kKubeconfigMaxBytes = 4 << 20;

// A missing key, a value of another type and a non-object all read as an empty string, so callers
// test only for empty and a malformed field counts as not set.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Only a real boolean true counts. A quoted "true" is a string and reads as false, which leaves
// certificate checks on.
bool flag(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Finds the entry named `name` in a kubeconfig list (clusters, users, contexts) and returns its body.
const json* namedEntry(const json& root, const char* list, const char* field, const std::string& name) {
  auto it = root.find(list);
  if (it == root.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it) {
    // The first entry with the name wins; later duplicates are ignored.
    if (e.is_object() && text(e, "name") == name) {
      auto body = e.find(field);
      // Null means that no entry has the name, while an entry without a usable body gives this
      // empty object. It is static because the caller keeps the returned pointer.
      static const json empty = json::object();
      return body != e.end() && body->is_object() ? &*body : &empty;
    }
  }
  return nullptr;
}

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test; the
    // cast keeps UTF-8 text from being taken for control characters.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// With base "/home/u/.kube", "ca.crt" becomes "/home/u/.kube/ca.crt", while "/etc/ca.crt" stays as
// it is.
std::string resolve(const std::string& baseDir, const std::string& path) {
  if (path.empty() || path.front() == '/' || baseDir.empty()) return path;
  return joinPath(baseDir, path);
}

// Inline data wins over a file reference, as in the standard loader.
Result<std::string> material(const json& body, const char* dataKey, const char* fileKey,
                             const std::string& baseDir) {
  // When neither key is set the result is a success holding an empty string, so callers must read
  // empty as "not configured". Inline data that fails to decode is an error; the file is not tried
  // as a fallback.
  std::string data = text(body, dataKey);
  if (!data.empty()) {
    auto decoded = decodeBase64(data);
    if (!decoded) return fail(wrap(fmt::format("invalid {}", dataKey), decoded.error()));
    return *decoded;
  }
  std::string file = text(body, fileKey);
  if (file.empty()) return std::string();
  auto content = fs().readRegularFile(resolve(baseDir, file), kKubeconfigMaxBytes);
  if (!content) return fail(wrap(fmt::format("unable to read {}", fileKey), content.error()));
  return *content;
}

Result<KubeConfig> inClusterConfig() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must "
        "be "
        "defined");
  }
  KubeConfig c;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  c.server = fmt::format("https://{}:{}", h, port);
  auto token = fs().readFile(joinPath(kServiceAccountDir, "token"));
  if (!token) return fail(token.error());
  c.token = *token;
  while (!c.token.empty() && (c.token.back() == '\n' || c.token.back() == '\r')) c.token.pop_back();
  // Checked after the trailing line breaks are cut, since a token file that merely ends in a
  // newline is valid; a break inside the token is still refused.
  if (hasControlCharacter(c.token))
    return fail("invalid configuration: the service account token contains control characters");
  log::addSecret(c.token);
  auto ca = fs().readFile(joinPath(kServiceAccountDir, "ca.crt"));
  // A missing CA file is tolerated, unlike a missing token: caData stays empty and the system
  // store applies.
  if (ca) c.caData = *ca;
  return c;
}

}  // namespace

std::string kubeconfigPath(const std::string& given) {
  const char* env = std::getenv("KUBECONFIG");
  if (env != nullptr && *env != '\0') return env;
  return given;
}

Result<KubeConfig> loadKubeConfig(const std::string& path) {
  // KUBECONFIG is not consulted here; callers pass their path through kubeconfigPath first, so an
  // empty path means that neither source named a file.
  if (path.empty()) return inClusterConfig();
  auto content = fs().readRegularFile(path, kKubeconfigMaxBytes);
  if (!content) return fail(content.error());
  auto c = parseKubeConfig(*content, dirName(path));
  if (!c) return fail(wrap(fmt::format("error loading config file {}", quote(path)), c.error()));
  return c;
}

Result<KubeConfig> parseKubeConfig(std::string_view content, const std::string& baseDir) {
  auto doc = yaml::parseFirst(content);
  if (!doc) return fail(doc.error());
  const json& root = *doc;
  // A null document passes this check and then fails below for want of a current-context, with the
  // message for missing configuration.
  if (!root.is_null() && !root.is_object()) return fail("kubeconfig is not a mapping");

  std::string contextName = root.is_object() ? text(root, "current-context") : "";
  if (contextName.empty()) {
    return fail(
        "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
        "environment "
        "variable");
  }
  const json* context = namedEntry(root, "contexts", "context", contextName);
  if (context == nullptr) {
    return fail(
        fmt::format("invalid configuration: context was not found for specified context: {}", contextName));
  }
  std::string clusterName = text(*context, "cluster");
  const json* cluster = namedEntry(root, "clusters", "cluster", clusterName);
  if (cluster == nullptr) {
    return fail(fmt::format("invalid configuration: cluster {} was not found for context {}",
                            quote(clusterName), quote(contextName)));
  }
  std::string userName = text(*context, "user");
  static const json noUser = json::object();
  // A context without a user is valid and gives a config without credentials; a user that is named
  // but not listed is an error.
  const json* user = userName.empty() ? &noUser : namedEntry(root, "users", "user", userName);
  if (user == nullptr) {
    return fail(fmt::format("invalid configuration: user {} was not found for context {}", quote(userName),
                            quote(contextName)));
  }

  KubeConfig c;
  c.server = text(*cluster, "server");
  if (c.server.empty()) return fail("invalid configuration: cluster has no server defined");
  c.insecureSkipTLSVerify = flag(*cluster, "insecure-skip-tls-verify");

  auto ca = material(*cluster, "certificate-authority-data", "certificate-authority", baseDir);
  if (!ca) return fail(ca.error());
  c.caData = *ca;
  // Tests the loaded bytes, so inline data and a file reference are both caught.
  if (c.insecureSkipTLSVerify && !c.caData.empty()) {
    return fail(
        "invalid configuration: specifying a root certificates file with the insecure flag is not allowed");
  }

  auto cert = material(*user, "client-certificate-data", "client-certificate", baseDir);
  if (!cert) return fail(cert.error());
  auto key = material(*user, "client-key-data", "client-key", baseDir);
  if (!key) return fail(key.error());
  c.clientCertData = std::move(*cert);
  c.clientKeyData = std::move(*key);
  // The comparison is an exclusive or: both empty or both filled pass, exactly one filled fails.
  if (c.clientCertData.empty() != c.clientKeyData.empty()) {
    return fail(fmt::format(
        "invalid configuration: user {} needs both a client certificate and a client key to use the client "
        "certificate authentication method",
        quote(userName)));
  }

  c.token = text(*user, "token");
  std::string tokenFile = text(*user, "tokenFile");
  // An inline token wins, and the file is then not even opened.
  if (c.token.empty() && !tokenFile.empty()) {
    auto t = fs().readRegularFile(resolve(baseDir, tokenFile), kKubeconfigMaxBytes);
    if (!t) return fail(wrap("unable to read tokenFile", t.error()));
    c.token = *t;
    while (!c.token.empty() && (c.token.back() == '\n' || c.token.back() == '\r')) c.token.pop_back();
  }
  // The token goes into a header line as it is: a line break in it would add headers of its own.
  if (hasControlCharacter(c.token)) {
    return fail(fmt::format("invalid configuration: the token of user {} contains control characters",
                            quote(userName)));
  }
  log::addSecret(c.token);
  return c;
}

}  // namespace sw
