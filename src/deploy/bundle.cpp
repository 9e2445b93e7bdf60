/*
 * Finds the manifest text among the embedded files; a missing asset gives an empty view, not an
 * error.
 */
#include "deploy/bundle.h"

#include "base/embedded.h"

namespace sw {

std::string_view bundleVariant(std::string_view distro) {
  const embedded::File* f = embedded::find(distro == "k3s" ? "bundle-k3s.yaml" : "bundle-rke2.yaml");
  return f != nullptr ? f->data : std::string_view();
}

}  // namespace sw
