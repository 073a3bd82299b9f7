// The interface list, the host name and the random source, on either system (the Windows
// build runs these under wine).

#include "platform/net.hpp"
#include "platform/host.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace bridge::platform {
namespace {

TEST(ListInterfaces, LoopbackIsUpWithoutHardwareAddress) {
  std::error_code ec;
  auto addrs = ListInterfaceAddresses(ec);
  ASSERT_FALSE(ec) << ec.message();
  auto loop = std::find_if(addrs.begin(), addrs.end(), [](const InterfaceAddress& a) {
    return a.ip == std::vector<std::uint8_t>{127, 0, 0, 1};
  });
  // Stops the test here, as the lines below dereference loop.
  ASSERT_NE(loop, addrs.end()) << "no 127.0.0.1 among " << addrs.size() << " addresses";
  EXPECT_EQ(loop->mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
  for (const auto& a : addrs) {
    EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << a.interfaceName;
    EXPECT_EQ(a.mask.size(), a.ip.size()) << a.interfaceName;
  }

  auto interfaces = ListInterfaces(ec);
  ASSERT_FALSE(ec) << ec.message();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                         [&](const Interface& i) { return i.name == loop->interfaceName; });
  ASSERT_NE(lo, interfaces.end()) << loop->interfaceName;
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->hardwareAddr.empty());
  // Compares each pair once; an interface with several addresses must still be listed a single
  // time.
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    for (std::size_t j = i + 1; j < interfaces.size(); ++j) EXPECT_NE(interfaces[i].name, interfaces[j].name);
  }
}

TEST(HostName, MatchesGethostname) {
  std::error_code ec;
  const std::string name = HostName(ec);
  ASSERT_FALSE(ec) << ec.message();
  char buf[256] = {};
#if defined(_WIN32)
  // Winsock's gethostname fails before WSAStartup, while HostName has already run without it.
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // The result is kept and checked after WSACleanup, so a failed assertion does not skip the
  // cleanup.
  const int got = gethostname(buf, sizeof buf - 1);
  WSACleanup();
  ASSERT_EQ(got, 0);
#else
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
#endif
  EXPECT_EQ(name, buf);
  EXPECT_FALSE(name.empty());
}

TEST(SecureRandomBytes, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 64> a{}, b{};
  std::error_code ec;
  SecureRandomBytes(a, ec);
  ASSERT_FALSE(ec) << ec.message();
  SecureRandomBytes(b, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Two independent 64-byte draws match with a chance of 2^-512, so equality means the source
  // repeats itself.
  EXPECT_NE(a, b);
  // A tail left untouched would stay zero; 16 zero bytes by chance is 2^-128.
  EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](std::uint8_t x) { return x == 0; }));
  // An empty span asks for no bytes and must count as success.
  SecureRandomBytes({}, ec);
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace bridge::platform
