#pragma once
// The local HTTP forward proxy: plain requests with an absolute http URL are forwarded (through
// the upstream proxy that the standard proxy environment variables name, if any), CONNECT
// opens a direct tunnel. No authentication, no interception, no log lines of its own.

#include "proxy/targets.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace bridge::proxy {

// Serves on the loopback interface only. The object must outlive Serve; the client tasks it
// starts hold nothing of it and run on after it is gone. One executor: not thread-safe.
class HttpProxy {
 public:
  // Reads the proxy environment variables now, once, as a default HTTP client does.
  explicit HttpProxy(boost::asio::any_io_executor ex);

  // Listens on 127.0.0.1:port (0: the system picks); returns the bound port.
  util::Result<std::uint16_t> Listen(std::uint16_t port);
  // Serves clients of a successful Listen, each in a task of its own, until the listener fails
  // or Close is called; returns that error.
  boost::asio::awaitable<util::Error> Serve();
  // Listen, then Serve: a failure to listen is returned at once.
  boost::asio::awaitable<util::Error> Serve(std::uint16_t port);
  // Stops listening; clients already accepted are served to their end.
  void Close();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const ProxyEnvironment> env_;
};

}  // namespace bridge::proxy
