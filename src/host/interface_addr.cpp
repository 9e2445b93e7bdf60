/*
 * Turns an interface name into a dotted-decimal IPv4 address, once or by retrying until a
 * deadline. GetInterfaceIP4Addr repeats getInterfaceIpv4Addr, which asks the current source
 * whether the interface exists, then for its addresses, and takes the first that is or embeds an
 * IPv4 one. That source is a process-wide pointer, by default the host's own implementation over
 * getifaddrs. interfaceNameProblem stands apart: it checks only spelling and never asks the host.
 */
#include "host/interface_addr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace sw {
namespace {

HostInterfaceAddressSource g_host;
// Not owned: a replacement must outlive its use here. It is never null, because setInterfaceSource
// turns null into &g_host, so interfaceSource can dereference it unchecked.
std::atomic<InterfaceAddressSource*> g_source{&g_host};

// The kernel reports labelled IPv4 addresses ("eth0:1") under their label; they belong to the interface.
bool belongsTo(const char* ifaName, const std::string& name) {
  if (ifaName == nullptr) return false;
  std::string_view n(ifaName);
  // For "eth0", the label "eth0:1" matches but "eth01" does not, since its character at index 4 is
  // '1'. The size test must come first to keep that index in range.
  return n == name || (n.size() > name.size() && n.substr(0, name.size()) == name && n[name.size()] == ':');
}

}  // namespace

InterfaceAddressSource& interfaceSource() { return *g_source.load(); }
InterfaceAddressSource* setInterfaceSource(InterfaceAddressSource* s) {
  return g_source.exchange(s != nullptr ? s : &g_host);
}

Status HostInterfaceAddressSource::lookup(const std::string& name) {
  // addresses() returns an empty list for an unknown name, so this check is what tells a missing
  // interface from one without addresses.
  if (name.empty() || ::if_nametoindex(name.c_str()) == 0) {
    return fail(Error("route ip+net: no such network interface", ENODEV));
  }
  return {};
}

Result<std::vector<IPBytes>> HostInterfaceAddressSource::addresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // Saved at once, because later library calls may overwrite errno.
    int e = errno;
    return fail(Error(fmt::format("route ip+net: getifaddrs: {}", std::strerror(e)), e));
  }
  std::vector<IPBytes> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, with ifa_addr null; the family must not
    // be read then.
    if (a->ifa_addr == nullptr || !belongsTo(a->ifa_name, name)) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      // The bytes are copied in network order, first octet first, so the result stays valid after
      // freeifaddrs.
      out.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string interfaceNameProblem(std::string_view name) {
  // Tested before the character loop, which would otherwise refuse '*' with the general reason.
  if (name == "*") {
    return "\"*\" makes Calico fence every interface of the host, the pods' too, and drop the cluster's "
           "own new connections; name the one management interface";
  }
  // IFNAMSIZ less the terminating NUL.
  if (name.size() > 15) return "longer than 15 characters, which no Linux interface name is";
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-';
    if (!plain) return "an interface name holds only letters, digits, '_', '.' and '-'";
  }
  // An empty name passes the loop above untouched and is caught here.
  if (name.empty() || name == "." || name == "..") return "not an interface name";
  return "";
}

Result<std::string> getInterfaceIpv4Addr(const std::string& name) {
  // Fetched once, so both calls below go to the same source even if it is replaced in between.
  InterfaceAddressSource& src = interfaceSource();
  if (auto found = src.lookup(name); !found) {
    return fail(wrap(fmt::format("could not find interface {}", quote(name)), found.error()));
  }
  auto addrs = src.addresses(name);
  if (!addrs) {
    return fail(
        wrap(fmt::format("could not find any addresses on interface {}", quote(name)), addrs.error()));
  }
  for (const IPBytes& ip : *addrs) {
    const uint8_t* v4 = nullptr;
    if (ip.size() == 4) {
      v4 = ip.data();
    } else if (ip.size() == 16) {
      bool mapped = ip[10] == 0xff && ip[11] == 0xff;
      for (int i = 0; i < 10 && mapped; ++i) mapped = ip[i] == 0;
      if (mapped) v4 = ip.data() + 12;
    }
    if (v4 != nullptr) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return fail(fmt::format("could not find any ipv4 address on interface {}", quote(name)));
}

Result<std::string> GetInterfaceIP4Addr(const std::string& name, bool wait) {
  if (!wait) return getInterfaceIpv4Addr(name);
  log::debug("waiting for interface {}", name);
  Clock& c = clock();
  const TimePoint deadline = c.now() + kInterfaceWait;
  Error last("no attempt made");
  // Every failure is retried, a missing interface included. The deadline is checked only before an
  // attempt; with instant attempts and one-second pauses they fall at seconds 0 to 119, and the
  // error of the last one is reported.
  while (c.now() < deadline) {
    auto addr = getInterfaceIpv4Addr(name);
    if (addr) return addr;
    last = addr.error();
    c.sleep(kInterfacePause);
  }
  return fail(wrap(fmt::format("could not find IP address for interface {} after {}", name,
                               formatDuration(kInterfaceWait)),
                   last));
}

}  // namespace sw
