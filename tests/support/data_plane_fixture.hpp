#pragma once
// The tunnels of a client whose control loop has authenticated, connected to the loopback
// bridge server; local proxies and peers on loopback, and tunnel byte helpers.

#include "http2/client.hpp"
#include "log/logger.hpp"
#include "support/bridge_server.hpp"
#include "support/client_fixture.hpp"
#include "support/loopback.hpp"
#include "tunnel/tunnels.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The control side as the tunnels see it: the client id and token the server gave, and the
// bridge's local address once one is set up. Safe to use from any thread.
class FakeControl : public tunnel::ControlView {
 public:
  std::string ClientId() const override {
    std::lock_guard lock(mutex_);
    return clientId_;
  }
  std::string Token() const override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  std::string BridgeLocalAddr() const override {
    std::lock_guard lock(mutex_);
    return localAddr_;
  }
  void SetToken(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  void SetBridgeLocalAddr(std::string addr) {
    std::lock_guard lock(mutex_);
    localAddr_ = std::move(addr);
  }

 private:
  mutable std::mutex mutex_;
  std::string clientId_ = "loopback-client";
  std::string token_;
  std::string localAddr_;
};

// The tunnels after the control loop authenticated (client id, first token); no bridge until
// SetLocalPort or StartBridge.
struct DataPlaneFixture {
  CapturedLog logs;
  asio::io_context io;
  LoopbackBridgeServer server;
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<tunnel::Tunnels> t;
  std::string token = MakeTestJwt(4102444800);  // year 2100

  explicit DataPlaneFixture(std::int64_t maxConnections = -1, BridgeServerOptions options = {})
      : server(io, std::move(options)) {
    tunnel::Settings settings;
    settings.Logger = log::Logger("client", log::EmptyFields);  // the bridge client's own
    settings.Executor = io.get_executor();
    settings.ServerAddr = server.Address();
    settings.Tls = tunnel::NewServerTlsConfig();
    settings.MaxConnections = maxConnections;
    t = tunnel::Tunnels::Create(std::move(settings));
    control->SetToken(token);
  }

  void SetLocalPort(std::uint16_t port) { control->SetBridgeLocalAddr(":" + std::to_string(port)); }
  // What the control loop does when the server allocated the bridge: the local proxy of
  // `type` ("HTTP" or "SOCKS") started, and its address made the bridge's.
  void StartBridge(std::string type) {
    t->StartBridgeProxy(type);
    control->SetBridgeLocalAddr(t->ClientProxyURL());
  }

  // Runs body on the fixture's io_context (the tunnels' tasks run there too) with a bound.
  void Run(asio::awaitable<void> body, std::chrono::seconds limit = 20s) {
    EXPECT_TRUE(RunFor(io, std::move(body), limit));
  }

  // Error lines whose message starts with prefix, from any logger.
  std::vector<std::string> ErrorLines(std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines()) {
      if (l.level == log::Level::Error && l.message.starts_with(prefix)) out.push_back(l.message);
    }
    return out;
  }
};
inline asio::awaitable<util::Error> WriteBody(http2::Http2ClientStream& s, std::string bytes) {
  auto n = co_await s.RequestBody->Write(asio::buffer(bytes));
  if (!n) co_return n.error();
  co_await s.RequestBody->Flush();
  co_return util::Error{};
}

// Reads the answer body until it holds at least n bytes, or it ends or fails.
inline asio::awaitable<std::string> ReadAtLeast(http2::Http2ClientStream& s, std::size_t n) {
  std::string got;
  std::vector<char> buf(16 << 10);
  while (got.size() < n) {
    auto r = co_await s.ResponseBody->Read(asio::buffer(buf));
    if (!r) break;
    got.append(buf.data(), *r);
  }
  co_return got;
}

// Reads the answer body until it contains needle, or it ends or fails.
inline asio::awaitable<std::string> ReadUntil(http2::Http2ClientStream& s, std::string_view needle) {
  std::string got;
  std::vector<char> buf(16 << 10);
  while (got.find(needle) == std::string::npos) {
    auto r = co_await s.ResponseBody->Read(asio::buffer(buf));
    if (!r) break;
    got.append(buf.data(), *r);
  }
  co_return got;
}

}  // namespace bridge::testsupport
