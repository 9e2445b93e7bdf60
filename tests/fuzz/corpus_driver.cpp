// Runs a fuzz target over every file of a corpus directory once: the seed inputs and every input a
// fuzzing run found faulty stay in the suite as regression tests, built by the normal compiler.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/filesystem.h"
#include "fuzz_target.h"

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
  // Every input is read before the first runs: a target may put an in-memory file system in place.
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    auto data = sw::fs().readFile(sw::joinPath(dir, e.name));
    if (!data) {
      std::fprintf(stderr, "%s\n", data.error().message().c_str());
      return 1;
    }
    inputs.emplace_back(e.name, std::move(*data));
  }
  for (const auto& [name, data] : inputs) {
    // Named before it runs, so a crash says which input caused it.
    std::fprintf(stderr, "%s\n", name.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::fprintf(stderr, "%zu inputs ran\n", inputs.size());
  // An empty corpus would test nothing and pass.
  return inputs.empty() ? 1 : 0;
}
