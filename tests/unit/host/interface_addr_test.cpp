/*
 * Checks how an IPv4 address is picked for a named interface and how the code waits for one to
 * appear. Two fake sources replace the host: one answers from a table, the other refuses its first
 * lookups. ScopedSource installs a fake for the length of a test, and a fake clock takes the
 * sleeps, so the two-minute wait passes at once and can be measured. The last test installs no
 * fake and asks for the loopback address.
 */
#include "host/interface_addr.h"

#include <gtest/gtest.h>

#include "unit/host/host_test_support.h"

namespace sw {
namespace {

using testtools::ScopedClock;

IPBytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Builds a 16-byte address from its first and last bytes with zeros between: v6({0xfe, 0x80}, {1})
// is fe80::1. The tail is copied second and would win where the two overlap; neither may exceed 16
// bytes.
IPBytes v6(std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail = {}) {
  IPBytes ip(16, 0);
  std::copy(head.begin(), head.end(), ip.begin());
  std::copy(tail.begin(), tail.end(), ip.end() - static_cast<long>(tail.size()));
  return ip;
}

// Interfaces from a table; counts how often each one is asked for.
class TableSource : public InterfaceAddressSource {
 public:
  Status lookup(const std::string& name) override {
    // Counted before the table is checked, so failed lookups count too; the retry test reads its
    // number of attempts from here.
    ++lookups[name];
    if (!interfaces.count(name)) return fail("route ip+net: no such network interface");
    return {};
  }
  Result<std::vector<IPBytes>> addresses(const std::string& name) override {
    if (listFails) return fail("route ip+net: netlinkrib: permission denied");
    // Relies on lookup() having accepted the name first, since at() throws for an unknown one.
    return interfaces.at(name);
  }
  std::map<std::string, std::vector<IPBytes>> interfaces;
  std::map<std::string, int> lookups;
  // Makes addresses() fail while lookup() still succeeds, to reach the error for an interface that
  // exists but cannot be listed.
  bool listFails = false;
};

// Installs a source and, on destruction, puts back the one that setInterfaceSource returned.
// Declare it after the source it points to, so that the pointer is withdrawn before the source is
// destroyed.
class ScopedSource {
 public:
  explicit ScopedSource(InterfaceAddressSource* s) : old_(setInterfaceSource(s)) {}
  ~ScopedSource() { setInterfaceSource(old_); }

 private:
  InterfaceAddressSource* old_;
};

TEST(InterfaceAddrTest, FirstIPv4Wins) {
  TableSource src;
  src.interfaces = {
      {"eth0", {v4(10, 0, 0, 5), v4(10, 0, 0, 6)}},
      {"v6first", {v6({0xfe, 0x80}, {1}), v4(192, 168, 1, 2)}},
      {"mapped", {v6({}, {0xff, 0xff, 172, 16, 0, 9}), v4(10, 9, 9, 9)}},
      // Only ::ffff:a.b.c.d counts as IPv4; another 16-byte address that ends in four bytes does not.
      {"almostmapped",
       {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0xff, 0xff, 1, 2, 3, 4}), v6({}, {0xfe, 0xff, 1, 2, 3, 4})}},
      {"v6only", {v6({0xfd}, {2})}},
      {"empty", {}},
      {"odd", {IPBytes{1, 2, 3}}},
  };
  ScopedSource scoped(&src);
  struct Case {
    const char* name;
    const char* want;
    const char* error;
  } cases[] = {
      {"eth0", "10.0.0.5", nullptr},
      {"v6first", "192.168.1.2", nullptr},
      {"mapped", "172.16.0.9", nullptr},
      {"almostmapped", nullptr, "could not find any ipv4 address on interface \"almostmapped\""},
      {"v6only", nullptr, "could not find any ipv4 address on interface \"v6only\""},
      {"empty", nullptr, "could not find any ipv4 address on interface \"empty\""},
      {"odd", nullptr, "could not find any ipv4 address on interface \"odd\""},
      {"nosuch", nullptr, "could not find interface \"nosuch\": route ip+net: no such network interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without waiting, both functions must give the same address and the same unwrapped error, so
    // each case runs through the two of them.
    for (auto r : {getInterfaceIpv4Addr(c.name), GetInterfaceIP4Addr(c.name, false)}) {
      if (c.error != nullptr) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      } else {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
      }
    }
  }
  src.listFails = true;
  auto r = getInterfaceIpv4Addr("eth0");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "could not find any addresses on interface \"eth0\": route ip+net: netlinkrib: permission denied");
}

TEST(InterfaceAddrTest, WaitRetriesOnceASecondForTwoMinutes) {
  // One name exists without an IPv4 address and the other does not exist; both failures are
  // retried.
  for (const char* name : {"v6only", "missing"}) {
    SCOPED_TRACE(name);
    TableSource src;
    src.interfaces = {{"v6only", {v6({0xfd}, {2})}}};
    ScopedSource scoped(&src);
    FakeClock fc;
    ScopedClock clk(&fc);
    auto r = GetInterfaceIP4Addr(name, true);
    ASSERT_FALSE(r);
    std::string last = std::string(name) == "v6only"
                           ? "could not find any ipv4 address on interface \"v6only\""
                           : "could not find interface \"missing\": route ip+net: no such network interface";
    EXPECT_EQ(r.error().message(),
              fmt::format("could not find IP address for interface {} after 2m0s: {}", name, last));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), last);
    // One lookup per attempt and one second after each, the last included: 120 attempts make
    // 120000 ms.
    EXPECT_EQ(src.lookups[name], 120);
    EXPECT_EQ(fc.slept(), Duration(120000));
  }
}

// The interface comes up after a while: the wait returns as soon as an address is there.
class LateSource : public InterfaceAddressSource {
 public:
  Status lookup(const std::string&) override {
    return ++calls > 5 ? Status{} : fail("route ip+net: no such network interface");
  }
  Result<std::vector<IPBytes>> addresses(const std::string&) override {
    return std::vector<IPBytes>{v4(10, 1, 2, 3)};
  }
  int calls = 0;
};

TEST(InterfaceAddrTest, WaitReturnsWhenTheInterfaceAppears) {
  LateSource src;
  ScopedSource scoped(&src);
  FakeClock fc;
  ScopedClock clk(&fc);
  auto r = GetInterfaceIP4Addr("mgmt0", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "10.1.2.3");
  EXPECT_EQ(src.calls, 6);
  // Five failed attempts cost a second each; nothing is slept before the first or after the sixth,
  // which succeeds.
  EXPECT_EQ(fc.slept(), Duration(5000));
}

TEST(InterfaceAddrTest, HostLoopback) {
  auto lo = GetInterfaceIP4Addr("lo", false);
  ASSERT_TRUE(lo) << lo.error().message();
  EXPECT_EQ(*lo, "127.0.0.1");
  auto none = getInterfaceIpv4Addr("sw-nosuch0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "could not find interface \"sw-nosuch0\": route ip+net: no such network interface");
}

}  // namespace
}  // namespace sw
