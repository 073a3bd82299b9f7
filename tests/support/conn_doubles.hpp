#pragma once
// Doubles for tests of the connection layer: a LoggedConn joined to a plain socket on loopback,
// a tunnel answer that records what reached it.

#include "conn/logged_conn.hpp"
#include "conn/pipes.hpp"
#include "log/logger.hpp"
#include "support/sockets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bridge::conn::testing {

// Writes msg on c and reads it back from an echoing peer; "" on success, else what went wrong.
inline boost::asio::awaitable<std::string> EchoThrough(std::shared_ptr<LoggedConn> c, std::string msg) {
  auto w = co_await c->Write(boost::asio::buffer(msg));
  if (!w) co_return "write: " + w.error().Text();
  std::string back;
  std::array<char, 256> buf{};
  while (back.size() < msg.size()) {
    auto r = co_await c->Read(boost::asio::buffer(buf));
    if (!r) co_return "read: " + r.error().Text();
    back.append(buf.data(), *r);
  }
  co_return back == msg ? "" : "echoed " + back;
}

// Keeps what was written; a Flush turns the pending bytes into one delivered chunk.
class FakeResponse final : public ResponseWriter {
 public:
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override {
    ++writes;
    maxWrite = std::max(maxWrite, buf.size());
    if (throwOnWrite) throw std::runtime_error("boom");
    if (failWrites) co_return util::Error{"stream closed"};
    pending.append(static_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  util::Error Finish() override {
    ++finished;
    return {};
  }
  util::Error Abort() override {
    ++aborted;
    return {};
  }
  boost::asio::awaitable<void> Flush() override {
    ++flushes;
    if (!pending.empty()) chunks.push_back(pending);
    delivered += pending;
    pending.clear();
    co_return;
  }

  bool failWrites = false;
  bool throwOnWrite = false;
  int writes = 0;
  int flushes = 0;
  int finished = 0;
  int aborted = 0;
  std::size_t maxWrite = 0;
  std::string pending;
  std::string delivered;
  std::vector<std::string> chunks;
};

// `conn` and `peer` are the two ends of one TCP connection on 127.0.0.1.
struct LoopbackPair {
  boost::asio::ip::tcp::socket peer;
  std::shared_ptr<LoggedConn> conn;
};

inline LoopbackPair MakeLoopbackPair(boost::asio::io_context& io, std::string_view typ = "local") {
  auto sockets = testsupport::ConnectedSockets(io);
  auto conn = wrapTCPConn(std::move(sockets.Server), typ, log::EmptyFields);
  return LoopbackPair{std::move(sockets.Client), std::move(conn)};
}

}  // namespace bridge::conn::testing
