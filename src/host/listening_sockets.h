// TCP listening sockets of the host and the processes that hold them, read from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw {

struct ListeningSocket {
  uint16_t port = 0;
  uint64_t inode = 0;
  bool loopback = false;  // bound to 127.0.0.0/8 or ::1, so unreachable from any network
};

// The LISTEN entries of /proc/net/tcp or /proc/net/tcp6 text; lines that do not parse are skipped.
std::vector<ListeningSocket> parseListeningTcp(std::string_view table);

// Every TCP socket in LISTEN state, from net/tcp and net/tcp6 under `procRoot` (a kernel without IPv6
// has no tcp6 table).
Result<std::vector<ListeningSocket>> readListeningTcp(const std::string& procRoot = "/proc");

// The socket inodes among the open files of process `pid`; none when they cannot be read (the process
// ended, or is not ours to look at).
std::vector<uint64_t> socketInodesOf(int pid, const std::string& procRoot = "/proc");

// The ports on which a process named `processName` listens for TCP on an address other than loopback,
// ascending, each once. Processes that end while they are read are skipped.
Result<std::vector<uint16_t>> listeningPortsOf(const std::string& processName,
                                               const std::string& procRoot = "/proc");

}  // namespace sw
