#pragma once
// Loopback sockets for tests: the two ends of one TCP connection, and a port that refuses.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace bridge::testsupport {

// The two ends of one TCP connection on 127.0.0.1.
struct SocketPair {
  boost::asio::ip::tcp::socket Client;
  boost::asio::ip::tcp::socket Server;
};

// On the calling coroutine's executor.
boost::asio::awaitable<SocketPair> ConnectedSockets();
// On io, made at once (connect and accept of a listener of our own do not wait for anyone).
SocketPair ConnectedSockets(boost::asio::io_context& io);

// A port on 127.0.0.1 that refuses every connection: bound by us and never listening, so no
// one else can take it while the test runs (a port merely found free could be).
class RefusingPort {
 public:
  explicit RefusingPort(boost::asio::io_context& io);
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::uint16_t port_ = 0;
};

// While it lives, the process can open no further descriptor (every free number below the
// lowered limit is taken), as when it runs out of them under load. Restores all on destruction.
// Exhausted() is false where the system offers no such limit (Windows): tests skip then.
class DescriptorLimit {
 public:
  DescriptorLimit();
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool Exhausted() const { return exhausted_; }

 private:
  bool exhausted_ = false;
  std::vector<int> fillers_;
  std::uint64_t savedSoftLimit_ = 0;
};

}  // namespace bridge::testsupport
