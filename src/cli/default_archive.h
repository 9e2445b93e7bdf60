// The archive `sensor bootstrap` and `sensor deploy` use when none is named.
#pragma once

#include <string>

namespace sw::cli {

inline constexpr const char* kDefaultArchive = "/opt/sablewire/images.tar.zst";

// The flag's value, or the default archive when the flag is empty and that file exists.
std::string chooseArchive(const std::string& flagValue);

}  // namespace sw::cli
