// The version report: build values and the image lists the tool carries.
#pragma once

#include <string>
#include <vector>

namespace sw::cli {

struct VersionInfo {
  std::string Version;
  std::string Commit;
  std::string Date;
  std::vector<std::string> SablewireImages;
  std::vector<std::string> K3sImages;
  std::vector<std::string> Rke2Images;

  std::string ToJSON() const;
  std::string ToYAML() const;
};

// This build's report.
VersionInfo currentVersion();

}  // namespace sw::cli
