// Container image references: the Docker reference grammar with its normalisation, and short names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

// A parsed, normalised reference: "docker.io/library/busybox:latest" has domain "docker.io",
// path "library/busybox", tag "latest".
struct ImageReference {
  std::string domain;
  std::string path;
  std::string tag;     // empty when none was given
  std::string digest;  // "algorithm:hex", empty when none was given
};

// Parses a reference the way the Docker tools do: a first component without '.' or ':' that is not
// "localhost" means registry docker.io; index.docker.io reads as docker.io; a one-component name on
// docker.io gets "library/". Upper-case repository names and 64-hex identifiers are rejected.
Result<ImageReference> parseNormalizedReference(std::string_view ref);

// The last path piece of the normalised reference with its digest ("name@sha256:…") or, when it has
// none, its tag ("name:tag", "latest" when no tag was given). A leading http:// or https:// is ignored.
Result<std::string> ShortImageName(std::string_view image);

}  // namespace sw
