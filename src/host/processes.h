// The host's process table, read from /proc through the file-system handle; parsing kept apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw {

struct ProcessEntry {
  int pid = 0;
  std::string name;  // empty when it could not be read
  bool nameKnown = false;
  bool root = false;    // real and effective user are both root
  bool exited = false;  // a zombie: it has ended and only waits for its parent
};

// The "Name:" field of /proc/PID/status (the kernel's command name, at most 15 characters).
Result<std::string> processNameFromStatus(std::string_view status);

// Whether the "Uid:" field of /proc/PID/status shows root as both the real and the effective user.
bool runsAsRootFromStatus(std::string_view status);

// Whether the "State:" field of /proc/PID/status shows a process that has ended (Z, or X).
bool exitedFromStatus(std::string_view status);

// Processes in ascending process-id order.
Result<std::vector<ProcessEntry>> listProcesses(const std::string& procRoot = "/proc");
// The executable a process runs (/proc/PID/exe).
Result<std::string> processExecutable(int pid, const std::string& procRoot = "/proc");

}  // namespace sw
