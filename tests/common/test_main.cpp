// The entry point of both test binaries: GoogleTest's, after the caller's cluster settings are dropped,
// so that no test and nothing a test starts can reach the cluster the caller's shell points at.
#include <gtest/gtest.h>

#include "common/cluster_environment.h"

int main(int argc, char** argv) {
  sw::testenv::dropClusterEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
