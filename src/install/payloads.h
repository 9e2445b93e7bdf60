// The files the installers carry: distribution executables, scripts and templates, embedded at build
// time. A development build carries our stand-ins in place of the real executables.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sw::payloads {

struct Payload {
  std::string name;
  std::string_view data;
  bool standIn = false;  // a development stand-in, not the real distribution's file
  bool missing = false;  // this build carries no such file
};

Payload k3sExecutable();
Payload k3sInstallScript();  // a template with DataDir, KubletRootDir, CNIDataDir
Payload applianceStopScript();
Payload containerdTemplate();
Payload rke2Executable();
Payload rke2RuntimeImage();
Payload rke2KillAllScript();

// RKE2 publishes no arm64 release: a build for that processor carries a stub in its place, which
// could only fail after the whole installation and a ten-minute readiness wait.
#if defined(__aarch64__)
inline constexpr bool kRKE2Supported = false;
#else
inline constexpr bool kRKE2Supported = true;
#endif
// The fatal error "RKE2 not supported on ARM64" when `supported` is false; checked before an RKE2
// bootstrap, deploy or migration writes anything.
Status requireRKE2(bool supported = kRKE2Supported);

// Writes the payload to `path` with `mode`, replacing the file as a whole; warns when it is a stand-in.
Status install(const Payload& p, const std::string& path, mode_t mode);

}  // namespace sw::payloads
