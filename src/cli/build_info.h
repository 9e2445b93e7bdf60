// Values fixed when the program is built.
#pragma once

namespace sw::cli {

extern const char* const kBuildVersion;
extern const char* const kBuildCommit;
extern const char* const kBuildDate;

}  // namespace sw::cli
