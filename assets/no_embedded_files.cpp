// The embedded-file table of a program that carries no files (the stand-ins, the benchmarks).
#include "base/embedded.h"

namespace sw::embedded {

extern const File kFiles[];
extern const size_t kFileCount;
const File kFiles[1] = {};
const size_t kFileCount = 0;

}  // namespace sw::embedded
