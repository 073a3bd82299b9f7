#pragma once
// Echo servers on 127.0.0.1 with a port the system picks. (The bounded runs they are used
// with are in toolkit.hpp, included here for the tests that use both.)

#include "support/toolkit.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bridge::testsupport {

// Echoes every byte back on each accepted connection, over TLS when given a server context.
// Serves from the io_context it was made with, while that context runs.
class EchoServer {
 public:
  explicit EchoServer(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  int Accepted() const;         // connections accepted so far
  // The last failure a session saw (a refused TLS handshake, say); empty if none.
  std::string LastError() const;

  struct State;  // shared with the server's coroutines

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge::testsupport
