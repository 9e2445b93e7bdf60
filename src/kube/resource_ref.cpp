/*
 * Builds API server paths from a resource's group, version and plural name, and defines the
 * built-in resources. Only the namespace and object name are percent-encoded in a path; the other
 * parts go in as they stand. The escaping also serves query values.
 */
#include "kube/resource_ref.h"

#include <fmt/format.h>

namespace sw {

std::string escapeURLComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes above 0x7F format as two hex digits: the UTF-8 bytes of "é" become
  // "%C3%A9". A slash becomes "%2F" and cannot start a new path segment.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ResourceRef::path(std::string_view nameSpace, std::string_view name) const {
  std::string p = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  // An empty namespace on a namespaced resource addresses the collection across all namespaces.
  // With both given, deployments in "a" named "web" yield
  // /apis/apps/v1/namespaces/a/deployments/web.
  if (namespaced && !nameSpace.empty()) p += "/namespaces/" + escapeURLComponent(nameSpace);
  p += "/" + resource;
  if (!name.empty()) p += "/" + escapeURLComponent(name);
  return p;
}

namespace resources {
// The last field decides whether path() uses a namespace. These objects hold strings and are built
// at program start, so static initializers in other source files must not depend on them.
const ResourceRef namespaces{"", "v1", "namespaces", false};
const ResourceRef pods{"", "v1", "pods", true};
const ResourceRef events{"", "v1", "events", true};
const ResourceRef services{"", "v1", "services", true};
const ResourceRef configMaps{"", "v1", "configmaps", true};
const ResourceRef secrets{"", "v1", "secrets", true};
const ResourceRef serviceAccounts{"", "v1", "serviceaccounts", true};
const ResourceRef nodes{"", "v1", "nodes", false};
const ResourceRef deployments{"apps", "v1", "deployments", true};
const ResourceRef statefulSets{"apps", "v1", "statefulsets", true};
const ResourceRef daemonSets{"apps", "v1", "daemonsets", true};
const ResourceRef jobs{"batch", "v1", "jobs", true};
const ResourceRef ingresses{"networking.k8s.io", "v1", "ingresses", true};
const ResourceRef ingressClasses{"networking.k8s.io", "v1", "ingressclasses", false};
const ResourceRef clusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles", false};
const ResourceRef clusterRoleBindings{"rbac.authorization.k8s.io", "v1", "clusterrolebindings", false};
const ResourceRef validatingWebhookConfigurations{"admissionregistration.k8s.io", "v1",
                                                  "validatingwebhookconfigurations", false};
const ResourceRef apiServices{"apiregistration.k8s.io", "v1", "apiservices", false};
}  // namespace resources

}  // namespace sw
