// The image lists the Sensor and the distributions need, embedded at build time, and their normal form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sw {

namespace embedded {
// One image reference per line, each text ending with a newline.
extern const std::string_view kSensorImageList;
extern const std::string_view kK3SImageList;
extern const std::string_view kRKE2CNIImageList;
extern const std::string_view kRKE2CoreImageList;
}  // namespace embedded

// The Sensor list as it stands now: the embedded one unless replaced during this run.
std::string sensorImageList();
// Replaces the Sensor list for the rest of the run (the migration adds the images K3s had loaded).
void setSensorImageList(std::string text);

// "sablewire": the Sensor list; "k3s": the K3s list; "rke2": the RKE2 CNI and core lists; any other
// name: all four. Always normalised.
std::vector<std::string> GetManifestImages(std::string_view name);

// Sorted in byte order, without empty or repeated entries.
std::vector<std::string> parseImageList(std::vector<std::string> lines);

// Whether some entry, stripped of surrounding ' and then " marks, equals `text`.
bool stringSliceContains(const std::vector<std::string>& list, std::string_view text);

}  // namespace sw
