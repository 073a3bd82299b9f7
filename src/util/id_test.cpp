/*
 * Tests the pure selection functions on made-up listings, the client id against known digests, and
 * RandId against a seeded generator. Tests that query the real machine can assert only what should
 * hold whatever its interfaces are. The generator belongs to the whole process, so the sequence
 * test seeds it again before each run it compares.
 */
#include "util/id.hpp"

#include "util/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace bridge::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CalculateClientId, IsSha1OfNameDashNumber) {
  struct Case {
    std::string_view name;
    std::int64_t number;
    std::string_view want;  // printf '<name>-<number>' | sha1sum
  };
  // A negative number keeps its own minus sign after the separator; the last row takes this to the
  // smallest 64-bit value, which has no positive counterpart.
  const Case cases[] = {
      {"MYBRIDGE", 42, "f86edde325adb1f5680213ac9468f2662346f57f"},
      {"MYBRIDGE", 0, "4cf8dcf8271c5a2f5b728c2321bee477d0e28bc3"},
      {"MYBRIDGE", -7, "46b7f30c6126947a66e019db4094fbc8fefc226b"},  // "MYBRIDGE--7"
      {"", std::numeric_limits<std::int64_t>::min(), "8ed5dd252678e6b2e461284c3b8e8a084fe2ec75"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.number));
    EXPECT_EQ(CalculateClientId(c.name, c.number), c.want);
  }
}

TEST(RandId, HexOfTwiceTheLength) {
  // 0 must give an empty id. 8 fills whole groups of four bytes, while 1, 5 and 13 end in an
  // incomplete one.
  for (int n : {0, 1, 5, 8, 13}) {
    SCOPED_TRACE(n);
    std::string id = RandId(n);
    EXPECT_EQ(id.size(), 2 * static_cast<std::size_t>(n));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(RandId, OneDrawPerFourBytesLeastSignificantFirst) {
  SeedRandom(20240601);
  // The expected bytes come from the generator itself: its first step is read as 63 bits and cut
  // down by hand, its second through RandomUint32. After the same seed, RandId(5) has to use up
  // the same two steps.
  std::uint64_t raw = RandomInt63();
  std::uint32_t second = RandomUint32();
  auto first = static_cast<std::uint32_t>(raw >> 31);  // the upper 32 of 63 bits
  auto hexByte = [](std::uint32_t v, int i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
    return std::string(buf);
  };
  std::string want = hexByte(first, 0) + hexByte(first, 1) + hexByte(first, 2) + hexByte(first, 3) +
                     hexByte(second, 0);  // the incomplete group takes the low byte of its draw

  SeedRandom(20240601);
  EXPECT_EQ(RandId(5), want);
  SeedRandom(20240601);
  // Each call makes 16 digits from two draws. The same seed must repeat all 32 digits, and the
  // halves must differ, which shows that the second call continues the sequence instead of
  // starting over.
  std::string a = RandId(8) + RandId(8);
  SeedRandom(20240601);
  EXPECT_EQ(RandId(8) + RandId(8), a);
  EXPECT_NE(a.substr(0, 16), a.substr(16));
}

TEST(RandId, ConcurrentDrawsAreSafe) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the generator
  // is the only thing they contend for.
  std::vector<std::string> last(4);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, because the loop changes t while the threads are running.
    threads.emplace_back([&last, t] {
      for (int i = 0; i < 2000; ++i) last[t] = RandId(8);
    });
  }
  // The strings may be read only after the joins, when no thread writes to them any more.
  for (auto& t : threads) t.join();
  for (const auto& id : last) EXPECT_EQ(id.size(), 16u);
}

TEST(SecureRandomSeed, ReadsEightBytes) {
  auto a = SecureRandomSeed();
  auto b = SecureRandomSeed();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(*a, *b);  // equal with chance 2^-64
}

TEST(PickMacAddr, FirstUpInterfaceWithHardwareAddress) {
  const Bytes mac1{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const Bytes mac2{0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};
  // Eight bytes, to show that the length is not fixed at the usual six.
  const Bytes longMac{0xa0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfe};
  struct Case {
    std::string_view name;
    std::vector<platform::Interface> interfaces;
    std::string_view want;
  };
  // The rows separate the two conditions, being up and having an address, and show that the
  // position in the listing decides, not the interface's name.
  const Case cases[] = {
      {"first down, second up", {{"eth0", false, mac1}, {"eth1", true, mac2}}, "02:fc:00:00:00:01"},
      {"loopback without address skipped", {{"lo", true, {}}, {"eth0", true, mac1}}, "00:1a:2b:3c:4d:5e"},
      {"no preference beyond order", {{"zz9", true, mac2}, {"eth0", true, mac1}}, "02:fc:00:00:00:01"},
      {"longer hardware address", {{"ib0", true, longMac}}, "a0:00:00:00:00:00:00:fe"},
      {"one byte is enough", {{"x", true, {0x7}}}, "07"},
      {"none qualifies", {{"lo", true, {}}, {"eth0", false, mac1}}, ""},
      {"empty listing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickMacAddr(c.interfaces), c.want);
  }
}

// Works out the expected name from the machine's own address. On a host where no interface
// qualifies both are empty, and the test still passes.
TEST(AutoBridgeName, IsTheMacAddressUpperCaseWithoutColons) {
  std::string mac = getMacAddr();
  std::string name = AutoBridgeName();
  std::string want;
  for (char ch : mac) {
    if (ch != ':') want.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  EXPECT_EQ(name, want);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
}

TEST(FilterIPv4, KeepsNonLoopbackIPv4InOrder) {
  const Bytes m4{255, 255, 255, 0};
  // The parentheses matter: they make sixteen bytes of 0xff, where braces would make a list of the
  // two values 16 and 255.
  const Bytes m16(16, 0xff);
  const Bytes v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xfc, 0, 0xff, 0xfe, 0, 0, 1};
  const Bytes loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  // Recognised as IPv4 first and then dropped for its leading 127, so it covers both steps
  // together.
  const Bytes mappedLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  // The tenth byte is 1 instead of 0, so this counts as a real IPv6 address and is left out,
  // although it ends just like the mapped one.
  const Bytes almostMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 1, 2, 3};
  const std::vector<platform::InterfaceAddress> addrs = {
      {"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
      {"lo", {127, 9, 9, 9}, {255, 0, 0, 0}},
      {"lo", loop6, m16},
      {"eth0", {192, 168, 1, 20}, m4},
      {"eth0", v6, m16},
      {"eth1", mapped, m16},
      {"eth1", mappedLoop, m16},
      {"eth1", almostMapped, m16},
      {"eth2", {192, 168, 1, 20}, m4},  // duplicates stay
      {"odd", {1, 2, 3}, {}},           // not an IP address
  };
  EXPECT_EQ(filterIPv4(addrs), (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "192.168.1.20"}));
  EXPECT_TRUE(filterIPv4({}).empty());
}

TEST(GetLocalAddressInfo, ReportsHostNameAndNoLoopback) {
  auto info = GetLocalAddressInfo();
  // Stops here on an error, since host name and addresses are then empty and the checks below
  // would say nothing useful.
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_FALSE(info.hostName.empty());
  for (const auto& a : info.addresses) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
}

}  // namespace
}  // namespace bridge::util
