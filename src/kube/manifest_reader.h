// Reads a manifest stream document by document: YAML separated by `---`, or JSON objects one after another.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace sw {

// Hands each document to `onDoc` in order (false from `onDoc` stops early, with success). YAML scalars are
// typed as kubectl types them (yaml::Schema::Kubernetes). A stream whose first non-blank character is `{`
// is read as JSON objects. When the stream turns unreadable, the
// documents before the fault have been delivered and the fault is returned.
Status readManifestDocuments(std::string_view text, const std::function<bool(nlohmann::json&&)>& onDoc);

}  // namespace sw
