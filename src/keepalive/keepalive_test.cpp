#include "keepalive/keepalive.hpp"

#include "support/sockets.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace bridge::keepalive {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#ifdef _WIN32
// Windows names the idle time TCP_KEEPALIVE and reads options through char pointers; mingw's
// headers lack both option numbers (ws2ipdef.h of the Windows SDK: 3 and 17).
constexpr int kIdleOption = 3;
constexpr int TCP_KEEPINTVL = 17;
using OptionLength = int;
#else
constexpr int kIdleOption = TCP_KEEPIDLE;
using OptionLength = socklen_t;
#endif

int intOption(tcp::socket& s, int level, int name) {
  // Zeroed first: Windows may write a switch such as SO_KEEPALIVE as a single byte.
  int value = 0;
  OptionLength len = sizeof(value);
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, reinterpret_cast<char*>(&value), &len), 0);
  return value;
}

TEST(KeepAliveTest, SetsOneSecondIdleAndInterval) {
  asio::io_context io;
  auto sockets = testsupport::ConnectedSockets(io);
  tcp::socket& client = sockets.Client;
  // Defaults first, so the test shows the change rather than the system's settings.
  ASSERT_EQ(intOption(client, SOL_SOCKET, SO_KEEPALIVE), 0);

  EXPECT_FALSE(KeepAlive(client));
  EXPECT_EQ(intOption(client, SOL_SOCKET, SO_KEEPALIVE), 1);
#ifdef _WIN32
  // Windows reports the idle time and interval back only from 10 (1709) on; wine not at all.
  int probe = 0;
  OptionLength len = sizeof probe;
  if (::getsockopt(client.native_handle(), IPPROTO_TCP, kIdleOption, reinterpret_cast<char*>(&probe), &len) !=
      0) {
    GTEST_SKIP() << "this system does not report TCP_KEEPALIVE back (error " << ::WSAGetLastError()
                 << "); SO_KEEPALIVE is on";
  }
#endif
  EXPECT_EQ(intOption(client, IPPROTO_TCP, kIdleOption), 1);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPINTVL), 1);
}

TEST(KeepAliveTest, FailureToTurnOnIsReturned) {
  asio::io_context io;
  tcp::socket notOpen(io);
  util::Error err = KeepAlive(notOpen);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Code(), asio::error::bad_descriptor) << err.Text();
}

}  // namespace
}  // namespace bridge::keepalive
