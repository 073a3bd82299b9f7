#pragma once
// A long path on loopback: a TCP relay that holds every piece for a while, each way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace bridge::testsupport {

// Listens on 127.0.0.1 in front of target; each connection it accepts is relayed to target
// with every piece held for delayMicros before it goes on, both ways: a path of twice that
// round trip. The delay is read as each piece arrives, so it may change while bytes flow.
// An end of stream or an error goes on in order, after the pieces before it.
class DelayRelay {
 public:
  DelayRelay(const boost::asio::any_io_executor& ex, std::uint16_t target,
             std::shared_ptr<std::atomic<int>> delayMicros);
  std::uint16_t Port() const;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace bridge::testsupport
