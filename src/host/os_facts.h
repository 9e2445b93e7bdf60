// Facts about the host operating system: which OS it is, its instance identifier, its release channel.
#pragma once

#include <string>

#include "base/error.h"

namespace sw {

// Host files read here.
inline constexpr const char* kApplianceMarkerPath = "/etc/oskava-deployment-branch";
inline constexpr const char* kOSReleasePath = "/etc/os-release";
inline constexpr const char* kRedHatReleasePath = "/etc/redhat-release";
inline constexpr const char* kApplianceUIDPath = "/var/oskava/config/system/uid";
inline constexpr const char* kMachineIDPath = "/etc/machine-id";

// The id of the maker's appliance operating system.
inline constexpr const char* kApplianceOSID = "dorvan";

struct OSInfo {
  std::string id;       // "dorvan", "rhel", or ID of /etc/os-release
  std::string version;  // the appliance's deployment branch, or VERSION_ID of /etc/os-release
};

// Reads the OS afresh on every call; all reads go through the process-wide file-system handle.
Result<OSInfo> DetectOS();

// The host's instance identifier: the appliance uid file on the appliance, /etc/machine-id elsewhere.
// Errors (detection or read) are passed through unwrapped.
Result<std::string> getUUID();

// The appliance's deployment branch on the appliance, "release" everywhere else. Never fails: a
// detection failure is logged as a warning.
std::string GetReleaseChannel();

// Drops one trailing newline, then all surrounding white space.
std::string trimFileContent(std::string_view s);

}  // namespace sw
