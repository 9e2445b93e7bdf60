// Facts about the running kernel and its resources, read from /proc and /sys through the file-system
// handle; the parsers are kept apart so they can be fed texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw {

struct KernelVersion {
  int major = 0;
  int minor = 0;
};

// "6.1.0-18-amd64" gives 6.1; a text that does not start with two dotted numbers is refused.
Result<KernelVersion> parseKernelRelease(std::string_view release);

struct SwapState {
  int areas = 0;
  uint64_t totalKiB = 0;
};

// The swap areas listed in /proc/swaps text (a header line, then one line per area).
SwapState parseSwaps(std::string_view table);

enum class ModuleState { Loaded, BuiltIn, Available, Missing };

// Whether the kernel module can be had: loaded (/proc/modules or /sys/module), built into the kernel
// (modules.builtin) or loadable (modules.dep) under `modulesDir` (/lib/modules/RELEASE).
ModuleState findModule(const std::string& name, const std::string& modulesDir,
                       const std::string& procRoot = "/proc", const std::string& sysRoot = "/sys");

// A process that holds a listening TCP socket.
struct PortHolder {
  int pid = 0;
  std::string name;
  bool root = false;  // runs as root
  std::vector<std::string>
      ancestors;  // names of its parent, grandparent, ... that run as root ("" for others)
};

struct PortUse {
  bool listening = false;           // some socket listens on the port, on any address
  std::vector<PortHolder> holders;  // the visible processes that hold it (none when they are out of sight)
};

// Who listens on `port` (TCP, IPv4 or IPv6, loopback included: a socket there still blocks the port).
Result<PortUse> portUse(uint16_t port, const std::string& procRoot = "/proc");

}  // namespace sw
