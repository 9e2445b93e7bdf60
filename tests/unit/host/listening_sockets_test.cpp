/*
 * Checks the parser for the kernel's TCP socket tables and the lookup that ties its entries to
 * processes. parseListeningTcp gets table text directly. listeningPortsOf runs over an in-memory
 * /proc, where the name in a status file selects the process, and the inode in a descriptor's link
 * target leads to the table row and so to the port.
 */
#include "host/listening_sockets.h"

#include <gtest/gtest.h>

#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedFs;

// Two header lines as the kernel writes them, then sockets: LISTEN (0A) and others.
const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0\n"
    "   1: 0100007F:08AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1 0\n"
    "   2: 0500000A:08AE 0600000A:D431 01 00000000:00000000 00:00000000 00000000     0        0 103 1 0\n"
    "   3: 0500000A:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 104 1 0\n"
    "   4: garbage\n";
// An address is printed as 32-bit words in host byte order, here little-endian, so a last word of
// 01000000 makes ::1, and FFFF0000 before 0100007F makes ::ffff:127.0.0.1. Ports are plain hex:
// 08AE is 2222 and 092A is 2346.
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue\n"
    "   0: 00000000000000000000000000000000:08AE 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 201 1 0\n"
    "   1: 00000000000000000000000001000000:0929 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 202 1 0\n"
    "   2: 0000000000000000FFFF00000100007F:092A 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 203 1 0\n";

TEST(ListeningSocketsTest, ListenEntriesWithTheirPortInodeAndLoopback) {
  struct Want {
    uint16_t port;
    uint64_t inode;
    bool loopback;
  };
  // Two IPv4 rows must not come back: the one in state 01, an established connection on port 2222,
  // and the garbage row, which is skipped without an error.
  struct Case {
    const char* table;
    std::vector<Want> want;
  } cases[] = {
      {kTcp, {{22, 101, false}, {2222, 102, true}, {8080, 104, false}}},
      {kTcp6, {{2222, 201, false}, {2345, 202, true}, {2346, 203, true}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = parseListeningTcp(c.table);
    ASSERT_EQ(got.size(), c.want.size()) << c.table;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].port, c.want[i].port) << i;
      EXPECT_EQ(got[i].inode, c.want[i].inode) << i;
      EXPECT_EQ(got[i].loopback, c.want[i].loopback) << i;
    }
  }
}

// Only sockets held by a process of that name count, and only those reachable from a network.
TEST(ListeningSocketsTest, PortsOfTheProcessesOfOneName) {
  MemoryFileSystem mem;
  ScopedFs scope(&mem);
  // A failed ASSERT returns from the lambda only; the test is marked as failed but goes on with an
  // incomplete tree.
  auto put = [&](const std::string& path, const std::string& text) {
    ASSERT_TRUE(mem.mkdirAll(dirName(path), 0755));
    ASSERT_TRUE(mem.writeFile(path, text, 0644));
  };
  auto fd = [&](int pid, int n, const std::string& target) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    ASSERT_TRUE(mem.mkdirAll(dir, 0755));
    ASSERT_TRUE(mem.symlink(target, dir + "/" + std::to_string(n)));
  };
  put("/proc/net/tcp", kTcp);
  put("/proc/net/tcp6", kTcp6);
  put("/proc/10/status", "Name:\tsshd\nState:\tS\n");
  fd(10, 3, "socket:[101]");  // 0.0.0.0:22
  fd(10, 4, "socket:[201]");  // [::]:2222
  fd(10, 5, "socket:[102]");  // 127.0.0.1:2222, loopback only
  fd(10, 7, "socket:[202]");  // [::1]:2345, loopback only
  fd(10, 6, "/dev/null");
  put("/proc/11/status", "Name:\tsshd\n");
  fd(11, 3, "socket:[999]");  // not listening
  put("/proc/12/status", "Name:\tnginx\n");
  fd(12, 3, "socket:[104]");
  // A matching process without an fd directory adds no ports and does not make the call fail.
  put("/proc/13/status", "Name:\tsshd\n");  // its descriptors are gone
  auto ports = listeningPortsOf("sshd");
  ASSERT_TRUE(ports) << ports.error().message();
  // Port 2222 comes from inode 201. Inode 102 has the same port but is bound to loopback, which is
  // why 2222 disappears below once the tcp6 table is removed.
  EXPECT_EQ(*ports, (std::vector<uint16_t>{22, 2222}));
  auto nginx = listeningPortsOf("nginx");
  ASSERT_TRUE(nginx);
  EXPECT_EQ(*nginx, (std::vector<uint16_t>{8080}));

  // Without IPv6 there is no tcp6 table; without a tcp table nothing can be said.
  ASSERT_TRUE(mem.remove("/proc/net/tcp6"));
  EXPECT_EQ(*listeningPortsOf("sshd"), (std::vector<uint16_t>{22}));
  ASSERT_TRUE(mem.remove("/proc/net/tcp"));
  EXPECT_FALSE(listeningPortsOf("sshd"));
}

}  // namespace
}  // namespace sw
