// What the tests that deploy the Sensor on a sandboxed host share: the settings that point the tool at
// the Sensor API stand-in the cluster runs, and the offline archives in the place bootstrap looks first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {

inline const std::string kArchives = SW_IMAGE_ARCHIVE_DIR;

inline const char* const kSensorSettings =
    "sensor:\n"
    "  release_channel: release\n"
    "  api:\n    password: e2e-api-pass\n    endpoint: https://127.0.0.1:18443\n"
    "  monitoring_interface:\n    name: lo\n"
    "  management_interface:\n    name: lo\n"
    "  kubernetes:\n    distro: k3s\n    install: true\n    node_name: sensor-e2e\n";

// The archives the bootstrap loads, where the default archive rule finds them.
inline void placeArchives(SandboxSession& s) {
  RunResult r = s.run({"/bin/sh", "-c",
                       "mkdir -p /opt/sablewire && cp '" + kArchives + "/images.tar.zst' '" + kArchives +
                           "/k3s-airgap-images.tar.zst' /opt/sablewire/"});
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace sw::e2e
