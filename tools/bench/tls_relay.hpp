#pragma once
// The plain TLS relay of the anchors: the transfer the tunnels are compared with.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace bridge::bench {

// TLS (the test CA's certificate) in, TCP to target out, on an event loop of its own so that
// its CPU time can be read apart.
class TlsRelay {
 public:
  TlsRelay(boost::asio::io_context& io, std::uint16_t target);
  std::uint16_t Port() const;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace bridge::bench
