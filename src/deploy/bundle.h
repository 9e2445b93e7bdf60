// The Sensor's manifest bundle: two variants of one multi-document YAML text, joined from assets/bundle/
// at build time and carried in the program.
#pragma once

#include <string_view>

namespace sw {

// The variant for a distribution: the K3s one (with the ingress-nginx controller) for exactly "k3s",
// the RKE2 one (with the local-path provisioner) for any other value. Documents are separated by lines
// of exactly "---" and grouped by kind in apply order; the text lives as long as the program.
std::string_view bundleVariant(std::string_view distro);

}  // namespace sw
