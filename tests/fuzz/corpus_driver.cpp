// Runs a fuzz target over every file of a corpus directory once: the seed inputs and every input a
// fuzzing run found faulty stay in the suite as regression tests, built by the normal compiler.
#include <cstdio>

#include "base/filesystem.h"
#include "fuzz_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  auto entries = sw::fs().readDir(dir);
  if (!entries) {
    std::fprintf(stderr, "%s\n", entries.error().message().c_str());
    return 1;
  }
  int ran = 0;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    std::string path = sw::joinPath(dir, e.name);
    auto data = sw::fs().readFile(path);
    if (!data) {
      std::fprintf(stderr, "%s\n", data.error().message().c_str());
      return 1;
    }
    // Named before it runs, so a crash says which input caused it.
    std::fprintf(stderr, "%s\n", e.name.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data->data()), data->size());
    ++ran;
  }
  std::fprintf(stderr, "%d inputs ran\n", ran);
  // An empty corpus would test nothing and pass.
  return ran > 0 ? 0 : 1;
}
