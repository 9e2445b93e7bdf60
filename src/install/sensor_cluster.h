// Where the Sensor lives in the cluster, and which host directories of its pods hold its data.
#pragma once

namespace sw {

inline constexpr const char* kSensorNamespace = "sablewire-sensor";

// Host-path volumes of the Sensor's pods under this prefix hold its data and go with it on purge.
inline constexpr const char* kSensorDataPathPrefix = "/data";

}  // namespace sw
