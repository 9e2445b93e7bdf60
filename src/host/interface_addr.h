// The IPv4 address of a named network interface, optionally waiting for the interface to come up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace sw {

// An IP address as raw bytes: 4 for IPv4, 16 for IPv6.
using IPBytes = std::vector<uint8_t>;

// Where interface addresses come from: the host, or a table in tests.
class InterfaceAddressSource {
 public:
  virtual ~InterfaceAddressSource() = default;
  // Fails when the host has no interface of this name.
  virtual Status lookup(const std::string& name) = 0;
  // The interface's addresses in the order the system reports them.
  virtual Result<std::vector<IPBytes>> addresses(const std::string& name) = 0;
};

class HostInterfaceAddressSource : public InterfaceAddressSource {
 public:
  Status lookup(const std::string& name) override;
  Result<std::vector<IPBytes>> addresses(const std::string& name) override;
};

InterfaceAddressSource& interfaceSource();
// Replaces the process-wide source; nullptr restores the host's. Returns the previous one.
InterfaceAddressSource* setInterfaceSource(InterfaceAddressSource* s);

// Why `name` cannot be a plain Linux interface name, or empty when it can: at most 15 characters of
// letters, digits, '_', '.' and '-', and not "." or "..". "*" is refused with its own reason, because
// Calico reads it as every interface of the host.
std::string interfaceNameProblem(std::string_view name);

// How long GetInterfaceIP4Addr waits for an address, and the pause between its attempts.
inline constexpr Duration kInterfaceWait = std::chrono::seconds(120);
inline constexpr Duration kInterfacePause = std::chrono::seconds(1);

// The first IPv4 address (or IPv4-mapped IPv6 address) of the interface, in dotted-decimal form.
// With `wait`, retries once a second for up to two minutes, since the interface may appear later.
Result<std::string> GetInterfaceIP4Addr(const std::string& name, bool wait);
// One attempt, without waiting.
Result<std::string> getInterfaceIpv4Addr(const std::string& name);

}  // namespace sw
