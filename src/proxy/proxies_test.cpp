// What both local proxies promise alike: loopback only, and half-close carried through.

#include "proxy/http_proxy.hpp"
#include "proxy/socks5_server.hpp"
#include "support/loopback.hpp"
#include "support/proxy_peers.hpp"
#include "support/sockets.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace bridge::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::Connect;
using testing::ReadAll;

enum class Kind { Http, Socks5 };

std::uint16_t serveProxy(const asio::any_io_executor& ex, Kind kind) {
  if (kind == Kind::Http) return testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
  return testing::ServeOnLoopback(ex, testing::NewSocks5(ex));
}

TEST(LocalProxies, ListenOnLoopbackOnly) {
  for (Kind kind : {Kind::Http, Kind::Socks5}) {
    SCOPED_TRACE(kind == Kind::Http ? "HTTP" : "SOCKS5");
    testsupport::RunTest([kind]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto port = serveProxy(ex, kind);
      auto ok = co_await Connect(port);
      EXPECT_TRUE(ok.is_open());
      // 127.0.0.2 is this machine too, but not the address the proxy is bound to; a listener
      // on every interface would take it.
      for (const char* other : {"127.0.0.2", "::1"}) {
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address(other), port),
                                             asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(ec) << other << " reached the proxy";
      }
    });
  }
}

// Opens a tunnel through the proxy to target, the HTTP way with early bytes riding on the
// CONNECT header when given; SOCKS5 sends them right after its handshake.
asio::awaitable<tcp::socket> tunnel(Kind kind, std::uint16_t proxyPort, std::uint16_t targetPort,
                                    std::string early) {
  auto client = co_await Connect(proxyPort);
  if (kind == Kind::Http) {
    auto answer = co_await testing::HttpConnect(client, "127.0.0.1:" + std::to_string(targetPort), early);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  } else {
    auto code = co_await testing::Socks5Connect(client, targetPort);
    EXPECT_EQ(code, 0);
    if (!early.empty()) co_await testing::Write(client, early);
  }
  co_return client;
}

TEST(LocalProxies, ClientEndsSendingFirst) {
  for (Kind kind : {Kind::Http, Kind::Socks5}) {
    SCOPED_TRACE(kind == Kind::Http ? "HTTP" : "SOCKS5");
    testsupport::RunTest([kind]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor target(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto proxyPort = serveProxy(ex, kind);
      auto client = co_await tunnel(kind, proxyPort, target.local_endpoint().port(), "early ");
      auto server = co_await target.async_accept(asio::use_awaitable);
      co_await testing::Write(client, "request");
      testing::ShutdownSend(client);
      auto request = co_await ReadAll(server);  // ends: the target saw the client's EOF
      EXPECT_EQ(request, "early request");
      // A reply many times the relay's buffer, written after the request ended, arrives whole.
      std::string reply(1 << 20, '\0');
      for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
      co_await testing::Write(server, reply);
      server.close();
      auto got = co_await ReadAll(client);
      EXPECT_EQ(got.size(), reply.size());
      EXPECT_TRUE(got == reply);
    });
  }
}

TEST(LocalProxies, TargetEndsSendingFirst) {
  for (Kind kind : {Kind::Http, Kind::Socks5}) {
    SCOPED_TRACE(kind == Kind::Http ? "HTTP" : "SOCKS5");
    testsupport::RunTest([kind]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor target(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto proxyPort = serveProxy(ex, kind);
      auto client = co_await tunnel(kind, proxyPort, target.local_endpoint().port(), "");
      auto server = co_await target.async_accept(asio::use_awaitable);
      co_await testing::Write(server, "banner");
      testing::ShutdownSend(server);
      auto banner = co_await ReadAll(client);  // ends: the client saw the target's EOF
      EXPECT_EQ(banner, "banner");
      // The client's direction still reaches the target after that.
      std::string upload(300 * 1024, 'u');
      co_await testing::Write(client, upload);
      testing::ShutdownSend(client);
      auto got = co_await ReadAll(server);
      EXPECT_EQ(got.size(), upload.size());
    });
  }
}

// A connection that comes while the process is out of descriptors waits in the backlog; once
// descriptors are free again it is served, and so are the ones after it.
TEST(LocalProxies, KeepAcceptingOnceDescriptorsAreFreeAgain) {
  for (Kind kind : {Kind::Http, Kind::Socks5}) {
    SCOPED_TRACE(kind == Kind::Http ? "HTTP" : "SOCKS5");
    testsupport::RunTest([kind]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor target(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto port = serveProxy(ex, kind);
      auto early = co_await Connect(port);
      {
        testsupport::DescriptorLimit exhausted;
        if (!exhausted.Exhausted()) co_return;
        // Long enough for the listener to meet the limit and pause more than once.
        asio::steady_timer t(ex, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
      }
      const auto targetPort = target.local_endpoint().port();
      if (kind == Kind::Http) {
        auto answer = co_await testing::HttpConnect(early, "127.0.0.1:" + std::to_string(targetPort));
        EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
      } else {
        auto code = co_await testing::Socks5Connect(early, targetPort);
        EXPECT_EQ(code, 0);
      }
      auto later = co_await tunnel(kind, port, targetPort, "");
      EXPECT_TRUE(later.is_open());
    });
  }
}

}  // namespace
}  // namespace bridge::proxy
