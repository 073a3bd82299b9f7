#include "keepalive/keepalive.hpp"

#include "support/sockets.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace bridge::keepalive {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int intOption(tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &value, &len), 0);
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
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPIDLE), 1);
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
