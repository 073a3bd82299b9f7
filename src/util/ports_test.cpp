/*
 * Takes a port from GetFirstFreePort and uses it at once, as a local server would: open, bind and
 * listen on IPv4 loopback.
 */
#include "util/ports.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(GetFirstFreePort, GivesAPortThatCanBeBoundRightAfterwards) {
  auto port = GetFirstFreePort();
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_GE(*port, 1);
  EXPECT_LE(*port, 65535);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Binding over IPv4 matters because the port may have been found on a dual-stack IPv6 socket.
  acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(*port)),
                ec);
  EXPECT_FALSE(ec) << ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace bridge::util
