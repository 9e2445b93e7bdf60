/*
 * Finds the TCP ports that a named process serves beyond loopback by joining two views of /proc on
 * the socket inode. The kernel's TCP tables give port, inode and address of each listening socket;
 * the fd links of a process give the inodes it holds. listeningPortsOf reads the tables first,
 * then walks the processes and collects the matching ports.
 */
#include "host/listening_sockets.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "base/filesystem.h"
#include "base/strings.h"
#include "host/processes.h"

namespace sw {
namespace {

// The state column is text in hexadecimal and is compared as such, without parsing.
constexpr std::string_view kListenState = "0A";

// Succeeds only if the whole text is a number that fits T: in base 16 "1F90" gives 8080, while
// "1F90x", an empty string or a value too large for T is refused.
template <class T>
bool parseNumber(std::string_view s, T& out, int base) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The kernel prints each 32-bit word of the address as the hexadecimal of its value in host order, so
// copying the parsed words back into memory gives the address's bytes in network order.
bool addressBytes(std::string_view hex, uint8_t* bytes) {
  // Takes eight digits per word, so the caller must pass a length that is a multiple of 8 and a
  // buffer of half as many bytes. On a little-endian host "0100007F" becomes the bytes 127, 0, 0,
  // 1.
  for (size_t w = 0; w * 8 < hex.size(); ++w) {
    uint32_t word = 0;
    if (!parseNumber(hex.substr(w * 8, 8), word, 16)) return false;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  return true;
}

// An address that does not parse counts as not loopback, as does the all-zero wildcard address,
// which accepts connections on every interface.
bool isLoopback(std::string_view hex) {
  uint8_t b[16] = {};
  if (hex.size() == 8) return addressBytes(hex, b) && b[0] == 127;
  if (hex.size() != 32 || !addressBytes(hex, b)) return false;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  return std::memcmp(b, one, 16) == 0 || (mapped && b[12] == 127);
}

}  // namespace

std::vector<ListeningSocket> parseListeningTcp(std::string_view table) {
  std::vector<ListeningSocket> out;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    // The last line may lack a newline.
    if (end == std::string_view::npos) end = table.size();
    auto f = fieldsOf(table.substr(pos, end - pos));
    pos = end + 1;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[3] != kListenState) continue;
    // The table's heading line never gets here, as its fourth field is not the listen state. A
    // local address looks like "0100007F:1F90", with the port after the colon.
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    ListeningSocket s;
    if (!parseNumber(f[1].substr(colon + 1), s.port, 16) || !parseNumber(f[9], s.inode, 10)) continue;
    std::string_view addr = f[1].substr(0, colon);
    if (addr.size() != 8 && addr.size() != 32) continue;
    s.loopback = isLoopback(addr);
    out.push_back(s);
  }
  return out;
}

Result<std::vector<ListeningSocket>> readListeningTcp(const std::string& procRoot) {
  std::vector<ListeningSocket> out;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = fs().readFile(joinPath(procRoot, table));
    if (!text) {
      // Only net/tcp is required; a failed read of net/tcp6 leaves the IPv4 entries as the result.
      if (std::string_view(table) == "net/tcp") return fail(text.error());
      continue;
    }
    for (const auto& s : parseListeningTcp(*text)) out.push_back(s);
  }
  return out;
}

std::vector<uint64_t> socketInodesOf(int pid, const std::string& procRoot) {
  std::vector<uint64_t> out;
  std::string fdDir = joinPath(procRoot, std::to_string(pid) + "/fd");
  auto fds = fs().readDir(fdDir);
  if (!fds) return out;
  for (const auto& fd : *fds) {
    auto target = fs().readlink(joinPath(fdDir, fd.name));
    // The prefix and the closing bracket together guarantee at least 9 characters, so size() - 9
    // below cannot wrap. "socket:[12345]" has 14, which leaves the 5 digits from index 8.
    if (!target || target->rfind("socket:[", 0) != 0 || target->back() != ']') continue;
    uint64_t inode = 0;
    if (parseNumber(std::string_view(*target).substr(8, target->size() - 9), inode, 10)) out.push_back(inode);
  }
  return out;
}

Result<std::vector<uint16_t>> listeningPortsOf(const std::string& processName, const std::string& procRoot) {
  auto sockets = readListeningTcp(procRoot);
  if (!sockets) return fail(sockets.error());
  std::map<uint64_t, ListeningSocket> byInode;
  for (const auto& s : *sockets) byInode[s.inode] = s;
  auto procs = listProcesses(procRoot);
  if (!procs) return fail(procs.error());
  // The set sorts the ports and merges duplicates, such as one port open on both IPv4 and IPv6 or
  // a socket shared by several processes.
  std::set<uint16_t> ports;
  for (const auto& p : *procs) {
    // Names are compared whole, so a program whose name the kernel has cut short must be given in
    // its cut form.
    if (!p.nameKnown || p.name != processName) continue;
    for (uint64_t inode : socketInodesOf(p.pid, procRoot)) {
      auto it = byInode.find(inode);
      if (it != byInode.end() && !it->second.loopback) ports.insert(it->second.port);
    }
  }
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

}  // namespace sw
