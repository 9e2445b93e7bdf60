// Registry configuration for the distribution's containerd: registries.yaml and the template that adds
// the cloud endpoint's authentication headers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "model/records.h"

namespace sw {

// Names of the maker's services and of a development set-up; build-time settings.
std::string cloudAPIDomain();
std::string defaultRegistryHost();
std::string developmentHostName();

// /etc/rancher/<last element of DataDir>, where the distribution reads registries.yaml.
std::string registryConfigDir(const Kubernetes& k);
// DataDir/agent/etc/containerd/config.toml.tmpl
std::string containerdTemplatePath(const Kubernetes& k);

// The registries.yaml content for the settings (the mirrors, rewrites and credentials), and the
// endpoint chosen for the Sensor's registry. `devHost` adds the development mirror.
struct RegistryLayout {
  nlohmann::json config;
  std::string chosenEndpoint;
};
RegistryLayout registryLayout(const Kubernetes& k, bool devHost);

// The stock containerd template followed by the header block carrying the signature and instance id.
std::string containerdTemplateText(std::string_view stockTemplate, const std::string& signature,
                                   const std::string& instanceID);

// Writes registries.yaml (0600) and writes or removes the containerd template. A failed removal of the
// template is fatal.
Status writeRegistryConfig(const Kubernetes& k);
Status writeContainerdConfigTemplate(const Kubernetes& k);
Status removeContainerdConfigTemplate(const Kubernetes& k);

}  // namespace sw
