// Where the objects of one resource live on the API server, and the built-in resources the tool uses.
#pragma once

#include <string>
#include <string_view>

namespace sw {

struct ResourceRef {
  std::string group;     // "" for the core group
  std::string version;   // "v1"
  std::string resource;  // plural name: "deployments"
  bool namespaced = true;

  // /api/v1/namespaces/NS/pods/NAME, /apis/apps/v1/deployments; empty name: the collection.
  // The namespace is left out for cluster-wide resources.
  std::string path(std::string_view nameSpace, std::string_view name = {}) const;
};

// Percent-encoding of one path segment or query value.
std::string escapeURLComponent(std::string_view s);

namespace resources {
extern const ResourceRef namespaces;
extern const ResourceRef pods;
extern const ResourceRef events;
extern const ResourceRef services;
extern const ResourceRef configMaps;
extern const ResourceRef secrets;
extern const ResourceRef serviceAccounts;
extern const ResourceRef nodes;
extern const ResourceRef deployments;
extern const ResourceRef statefulSets;
extern const ResourceRef daemonSets;
extern const ResourceRef jobs;
extern const ResourceRef ingresses;
extern const ResourceRef ingressClasses;
extern const ResourceRef clusterRoles;
extern const ResourceRef clusterRoleBindings;
extern const ResourceRef validatingWebhookConfigurations;
extern const ResourceRef apiServices;
}  // namespace resources

}  // namespace sw
