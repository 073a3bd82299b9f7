#pragma once
// The proxy data plane of a model connected (as the control loop leaves it) to the loopback
// bridge server, local proxies and peers on loopback, and tunnel byte helpers.

#include "control/model.hpp"
#include "http2/client.hpp"
#include "support/bridge_server.hpp"
#include "support/client_fixture.hpp"
#include "support/loopback.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The model after the control loop authenticated (client id, first token) and established a
// bridge whose local proxy is at ":<localPort>".
struct DataPlaneFixture {
  CapturedLog logs;
  asio::io_context io;
  LoopbackBridgeServer server;
  std::shared_ptr<client::Configuration> config;
  std::shared_ptr<client::Model> m;
  std::string token = MakeTestJwt(4102444800);  // year 2100

  explicit DataPlaneFixture(std::int64_t maxConnections = -1, BridgeServerOptions options = {})
      : server(io, std::move(options)) {
    config = std::make_shared<client::Configuration>();
    config->ServerAddress = server.Address();
    config->MaxBridgeConnections = maxConnections;
    auto queue = std::make_shared<client::EventsQueue>(io.get_executor());
    auto registry = std::make_shared<client::EventsRegistry>(2, log::BridgeLogger());
    m = client::newClientModel(io.get_executor(), config, queue, registry);
    m->SetId("loopback-client");
    EXPECT_FALSE(m->updateJWTData(token));
    logs.Clear();
  }

  void SetLocalPort(std::uint16_t port) { m->SetBridge(client::Bridge{"40001", ":" + std::to_string(port)}); }

  // Runs body on the fixture's io_context (the model's tasks run there too) with a bound.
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
