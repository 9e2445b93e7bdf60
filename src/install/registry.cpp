/*
 * Builds containerd's registry settings from the Kubernetes record and writes them to disk.
 * writeRegistryConfig drives the work: registryLayout picks the endpoint without touching a file,
 * that endpoint decides whether the containerd template is written or removed, and registries.yaml
 * comes last. The signature and instance id go into the template, the user name and password into
 * registries.yaml, so both files are readable by their owner only. A failing step ends the run
 * with its error, except that an unreadable /etc/hosts is only logged.
 */
#include "install/registry.h"

#include "base/filesystem.h"
#include "base/log.h"
#include "base/yaml.h"
#include "host/os_facts.h"
#include "install/build_constants.h"
#include "install/payloads.h"

namespace sw {
namespace {

// The pattern is matched against the repository path and $1 in the replacement is the captured
// rest: with the default replacement in registryLayout, rancher/pause is pulled as
// kube-sensor/rancher-pause.
constexpr const char* kDockerRewriteFrom = "^rancher/(.*)";
constexpr const char* kSensorRepoRewriteFrom = "^sablewire/engineering/velmora/(.*)";
constexpr int kDevMirrorPort = 5001;

// A TOML basic string. The template is also a Go template that the distribution renders, so an
// action opener in a value is written as an action that prints it.
std::string tomlString(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size(); ++i) {
    // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and
    // be escaped as control characters. They are copied through unchanged instead.
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == '{' && i + 1 < v.size() && v[i + 1] == '{') {
      // The quotes inside this action stay unescaped because the template renderer consumes them
      // before the text is read as TOML. Both braces are used up here; a single one is copied as
      // it is.
      out += "{{\"{{\"}}";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

nlohmann::json mirror(const std::string& endpoint, const nlohmann::json& rewrites) {
  nlohmann::json m = {{"endpoint", nlohmann::json::array({endpoint})}};
  if (!rewrites.empty()) m["rewrite"] = rewrites;
  return m;
}

}  // namespace

std::string cloudAPIDomain() { return SW_CLOUD_API_DOMAIN; }
std::string defaultRegistryHost() { return SW_DEFAULT_REGISTRY; }
std::string developmentHostName() { return SW_DEV_HOST_NAME; }

std::string registryConfigDir(const Kubernetes& k) { return joinPath("/etc/rancher", baseName(k.DataDir)); }

std::string containerdTemplatePath(const Kubernetes& k) {
  return joinPath(k.DataDir, "agent/etc/containerd/config.toml.tmpl");
}

RegistryLayout registryLayout(const Kubernetes& k, bool devHost) {
  const Credentials& c = k.RegistryConfig.Credentials;
  nlohmann::json dockerRewrite = {{kDockerRewriteFrom, "kube-sensor/rancher-$1"}};
  nlohmann::json registryRewrite = nlohmann::json::object();
  nlohmann::json configs = nlohmann::json::object();
  std::string dockerEndpoint, registryKey, chosen;
  if (!c.ContainerRegistry.empty()) {
    nlohmann::json auth = nlohmann::json::object();
    if (!c.RegistryUsername.empty()) auth["username"] = c.RegistryUsername;
    if (!c.RegistryPassword.empty()) auth["password"] = c.RegistryPassword;
    nlohmann::json entry = nlohmann::json::object();
    if (!auth.empty()) entry["auth"] = auth;
    configs[c.ContainerRegistry] = entry;
    // The default registry has a different repository prefix, so rancher/pause becomes
    // sablewire/engineering/velmora/rancher-pause there.
    if (c.ContainerRegistry == defaultRegistryHost()) {
      dockerRewrite[kDockerRewriteFrom] = "sablewire/engineering/velmora/rancher-$1";
    }
    dockerEndpoint = "https://" + c.ContainerRegistry;
    registryKey = c.ContainerRegistry;
    chosen = c.ContainerRegistry;
  } else {
    // The mirror key stays the default registry's name, so images that name that registry are
    // served by the cloud endpoint: sablewire/engineering/velmora/x is asked for as kube-sensor/x.
    registryRewrite[kSensorRepoRewriteFrom] = "kube-sensor/$1";
    dockerEndpoint = fmt::format("https://{}-jws.{}", k.RegistryConfig.ReleaseChannel, cloudAPIDomain());
    registryKey = defaultRegistryHost();
    chosen = dockerEndpoint;
  }
  nlohmann::json mirrors = nlohmann::json::object();
  mirrors["docker.io"] = mirror(dockerEndpoint, dockerRewrite);
  mirrors[registryKey] = mirror(chosen, registryRewrite);
  if (devHost) {
    mirrors[fmt::format("{}:{}", "localhost", kDevMirrorPort)] =
        mirror(fmt::format("http://{}:{}", developmentHostName(), kDevMirrorPort), nlohmann::json::object());
  }
  nlohmann::json config = {{"mirrors", mirrors}};
  // An empty entry still names the registry, so containerd knows it even without credentials.
  if (!configs.empty()) config["configs"] = configs;
  return {std::move(config), std::move(chosen)};
}

std::string containerdTemplateText(std::string_view stockTemplate, const std::string& signature,
                                   const std::string& instanceID) {
  // The stock text is joined outside fmt::format, whose parser would trip over the template's own
  // braces. The block opens its own TOML table, so appended last it leaves the stock keys in their
  // tables.
  return std::string(stockTemplate) + fmt::format(
                                          "\n# Allow pulling from ECR via QZT JWS Endpoint\n"
                                          "[plugins.\"io.containerd.grpc.v1.cri\".registry.headers]\n"
                                          "Signature = [{}]\nInstance-uuid = [{}]\n",
                                          tomlString(signature), tomlString(instanceID));
}

Status writeContainerdConfigTemplate(const Kubernetes& k) {
  std::string path = containerdTemplatePath(k);
  if (auto st = fs().mkdirAll(dirName(path), 0755); !st) return st;
  // The instance id and the stock template are both obtained before the write, so a failure of
  // either leaves an existing template as it was.
  auto uuid = getUUID();
  if (!uuid) return fail(uuid.error());
  payloads::Payload stock = payloads::containerdTemplate();
  if (stock.missing) return fail(fmt::format("embedded file {} is missing", quote(stock.name)));
  std::string text = containerdTemplateText(stock.data, k.RegistryConfig.Signature, *uuid);
  if (auto st = fs().writeFile(path, text, 0600); !st) return st;
  log::debug("configured {}", path);
  return {};
}

Status removeContainerdConfigTemplate(const Kubernetes& k) {
  std::string path = containerdTemplatePath(k);
  if (!fs().exists(path)) return {};
  if (auto st = fs().remove(path); !st) return st;
  log::debug("removed {}", path);
  return {};
}

Status writeRegistryConfig(const Kubernetes& k) {
  std::string dir = registryConfigDir(k);
  if (auto st = fs().mkdirAll(dir, 0755); !st) return st;
  // The development mirror does not influence the chosen endpoint, so the layout without it is
  // enough to decide about the template.
  RegistryLayout layout = registryLayout(k, false);

  // A substring test: a named registry whose name contains the cloud domain also gets the header
  // template.
  if (layout.chosenEndpoint.find(cloudAPIDomain()) == std::string::npos) {
    log::info("removeing containerd config");
    if (auto st = removeContainerdConfigTemplate(k); !st) {
      // A stale template would keep sending the cloud headers to the private registry.
      return fail(Error(st.error().message()).markFatal());
    }
  } else {
    log::info("writing containerd config");
    if (auto st = writeContainerdConfigTemplate(k); !st) {
      return fail(wrap("error writing containerd config template", st.error()));
    }
  }

  if (auto hosts = fs().readFile("/etc/hosts"); !hosts) {
    log::warn("could not parse /etc/hosts: {}", hosts.error().message());
  } else if (hosts->find(developmentHostName()) != std::string::npos) {
    // Rebuilt with one more mirror; the other mirrors, the credentials and the endpoint come out
    // the same.
    layout = registryLayout(k, true);
  }

  std::string path = joinPath(dir, "registries.yaml");
  if (auto st = fs().writeFile(path, yaml::emit(layout.config, {.indent = 2}), 0600); !st) return st;
  log::info("configured {}, using registry {}", path, layout.chosenEndpoint);
  return {};
}

}  // namespace sw
