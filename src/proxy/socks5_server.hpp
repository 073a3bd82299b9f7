#pragma once
// The local SOCKS5 server (RFC 1928): no authentication, CONNECT to IPv4, IPv6 and domain
// targets (the system resolver); BIND and UDP ASSOCIATE are answered "command not supported".

#include "proxy/listener.hpp"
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

// The client tasks share only the line writer.
class Socks5Server final : public LoopbackListener {
 public:
  // Log lines go to writeLine, by default to standard output. Nothing in this server's settings
  // can be refused today, so this never fails; the Result gives callers the failure path that
  // creating a configurable server has.
  static util::Result<std::shared_ptr<Socks5Server>> Create(boost::asio::any_io_executor ex,
                                                            LineWriter writeLine = {});

  Socks5Server(boost::asio::any_io_executor ex, LineWriter writeLine);

 protected:
  boost::asio::awaitable<void> serveTunnel(TunnelClient client) override;

 private:
  Socks5Server(boost::asio::any_io_executor ex, std::shared_ptr<const LineWriter> log);

  std::shared_ptr<const LineWriter> log_;
};

}  // namespace bridge::proxy
