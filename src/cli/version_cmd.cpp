/*
 * Builds one version report and prints it to standard output. currentVersion fills the struct,
 * ordered() turns it into a single JSON tree, and both encoders render that tree, so JSON and YAML
 * carry the same keys.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/yaml.h"
#include "cli/build_info.h"
#include "cli/handlers.h"
#include "cli/version_info.h"
#include "install/image_lists.h"

namespace sw::cli {
namespace {

// ordered_json keeps insertion order, where plain json would sort by name, so these assignments
// fix the order of the output.
nlohmann::ordered_json ordered(const VersionInfo& v) {
  nlohmann::ordered_json j;
  j["version"] = v.Version;
  j["commit"] = v.Commit;
  j["date"] = v.Date;
  j["sablewire_images"] = v.SablewireImages;
  j["k3s_images"] = v.K3sImages;
  j["rke2_images"] = v.Rke2Images;
  return j;
}

}  // namespace

std::string VersionInfo::ToJSON() const { return toJSON(ordered(*this)); }

std::string VersionInfo::ToYAML() const {
  yaml::EmitOptions o;
  o.indent = 4;
  // Sorting would put "commit" ahead of "version".
  o.sortKeys = false;
  return yaml::emit(ordered(*this), o);
}

VersionInfo currentVersion() {
  // Positional: values must follow the field order, and swapped image lists would still compile.
  return VersionInfo{kBuildVersion,
                     kBuildCommit,
                     kBuildDate,
                     GetManifestImages("sablewire"),
                     GetManifestImages("k3s"),
                     GetManifestImages("rke2")};
}

int runVersion(bool shortOutput) {
  VersionInfo v = currentVersion();
  std::string text = shortOutput ? v.ToYAML() : v.ToJSON();
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace sw::cli
