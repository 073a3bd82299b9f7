#pragma once
// The local SOCKS5 server (RFC 1928): no authentication, CONNECT to IPv4, IPv6 and domain
// targets (the system resolver); BIND and UDP ASSOCIATE are answered "command not supported".

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::proxy {

// Receives one whole log line, date prefix and line feed included.
using LineWriter = std::function<void(std::string_view line)>;

// "YYYY/MM/DD HH:MM:SS " in the machine's local time: the prefix of the server's log lines.
std::string LogLinePrefix(std::time_t t);

// Serves on the loopback interface only. The object must outlive Serve; the client tasks it
// starts share only the line writer and run on after it is gone. One executor: not
// thread-safe.
class Socks5Server {
 public:
  // Log lines go to writeLine, by default to standard output. Nothing in this server's settings
  // can be refused today, so this never fails; the Result gives callers the failure path that
  // creating a configurable server has.
  static util::Result<std::shared_ptr<Socks5Server>> Create(boost::asio::any_io_executor ex,
                                                            LineWriter writeLine = {});

  // Listens on 127.0.0.1:port (0: the system picks); returns the bound port.
  util::Result<std::uint16_t> Listen(std::uint16_t port);
  // Serves clients of a successful Listen, each in a task of its own, until the listener fails
  // or Close is called; returns that error.
  boost::asio::awaitable<util::Error> Serve();
  // Listen, then Serve: a failure to listen is returned at once.
  boost::asio::awaitable<util::Error> Serve(std::uint16_t port);
  // Stops listening; clients already accepted are served to their end.
  void Close();

  Socks5Server(boost::asio::any_io_executor ex, LineWriter writeLine);

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const LineWriter> log_;
};

}  // namespace bridge::proxy
