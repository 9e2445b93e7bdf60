/*
 * Writes ConfigMaps and Secrets from `key=value` literals. Both public writers parse the literals
 * into a map, wrap it in a v1 object and pass that to createOrReplace; they differ in the kind,
 * the resource and the field that carries the values.
 */
#include "kube/literals.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kube/api_error.h"
#include "kube/kube_api_client.h"

namespace sw {
namespace {

using nlohmann::json;

Status createOrReplace(KubeAPIClient& client, const ResourceRef& r, const std::string& ns,
                       const std::string& name, const json& object, const char* what) {
  RestClient& c = client.clientset();
  auto created = c.create(r, ns, object);
  if (created) return {};
  // Creating first saves a lookup, and the conflict reply itself tells that the object exists. Any
  // other error ends here without an update attempt.
  if (!isAlreadyExists(created.error())) {
    return fail(wrap(fmt::format("unable to create {} {}", what, name), created.error()));
  }
  // No resource version is sent: the replacement is unconditional.
  auto updated = c.update(r, ns, name, object);
  if (!updated) return fail(wrap(fmt::format("unable to update {} {}", what, name), updated.error()));
  return {};
}

json objectFor(const char* kind, const std::string& ns, const std::string& name, const char* field,
               const std::map<std::string, std::string>& values) {
  // Starts as an object so that an empty map is sent as {} and not as null.
  json data = json::object();
  for (const auto& [key, value] : values) data[key] = value;
  return {{"apiVersion", "v1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {field, std::move(data)}};
}

}  // namespace

std::map<std::string, std::string> parseLiterals(const std::vector<std::string>& literals) {
  std::map<std::string, std::string> out;
  for (const auto& literal : literals) {
    // Only the first `=` splits: "url=a=b" gives key "url" and value "a=b".
    size_t eq = literal.find('=');
    if (eq == std::string::npos) {
      // Assignment lets later literals overwrite: "a=1" followed by "a" leaves "a" empty.
      out[literal] = "";
    } else {
      out[literal.substr(0, eq)] = literal.substr(eq + 1);
    }
  }
  return out;
}

Status CreateOrUpdateConfigMapLiteral(KubeAPIClient& client, const std::string& ns, const std::string& name,
                                      const std::vector<std::string>& literals) {
  log::debug("creating or updating configmap '{}' from namespace '{}'", name, ns);
  return createOrReplace(client, resources::configMaps, ns, name,
                         objectFor("ConfigMap", ns, name, "data", parseLiterals(literals)), "configmap");
}

Status CreateOrUpdateSecretLiteral(KubeAPIClient& client, const std::string& ns, const std::string& name,
                                   const std::vector<std::string>& literals) {
  // Logs the name and namespace only; the literals hold the secret values and must stay out of the
  // message.
  log::info("creating or updating secret '{}' in namespace '{}'", name, ns);
  // stringData: the server encodes the values.
  return createOrReplace(client, resources::secrets, ns, name,
                         objectFor("Secret", ns, name, "stringData", parseLiterals(literals)), "secret");
}

}  // namespace sw
