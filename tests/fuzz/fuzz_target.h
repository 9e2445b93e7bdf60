// The entry point every fuzz target defines; the libFuzzer engine or the corpus driver feeds it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
