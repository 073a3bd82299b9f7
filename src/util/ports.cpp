#include "util/ports.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<int> listenOn(asio::io_context& io, tcp protocol) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(protocol, ec);
  if (ec) return Error(ec);
  if (protocol == tcp::v6()) {
    // Dual stack, so the port is free for IPv4 as well (where the local proxies listen).
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return Error(ec);
  }
  acceptor.bind(tcp::endpoint(protocol, 0), ec);
  if (ec) return Error(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec);
  auto local = acceptor.local_endpoint(ec);
  if (ec) return Error(ec);
  acceptor.close(ec);  // a failed close does not make the port less free
  return static_cast<int>(local.port());
}

}  // namespace

Result<int> GetFirstFreePort() {
  asio::io_context io;
  auto port = listenOn(io, tcp::v6());
  // Hosts without IPv6 cannot open the dual-stack socket; all IPv4 interfaces then.
  if (!port) port = listenOn(io, tcp::v4());
  return port;
}

}  // namespace bridge::util
