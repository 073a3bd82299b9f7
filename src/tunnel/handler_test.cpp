/*
 * Drives tunnels end to end over loopback: a test sets the local address or starts the bridge, has
 * handleReqProxy make a proxy connection, and plays the cloud side in a coroutine run by f.Run.
 * That coroutine takes the session, opens a tunnel on it, writes the request body and reads the
 * response body, while the local side is a proxy, a web server or a bare acceptor. Log lines and
 * connection counts are checked after Run has returned. The coroutines hold the test's locals by
 * reference, so the fixture and its servers have to outlive the run. Inside them a failed
 * expectation is followed by co_return, because the plain return in gtest's ASSERT macros does not
 * compile in a coroutine.
 */
#include "proxy/listener.hpp"
#include "support/data_plane_fixture.hpp"
#include "support/proxy_peers.hpp"
#include "support/web_server.hpp"
#include "task/loops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace bridge::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::DataPlaneFixture;
using testsupport::ReadAtLeast;
using testsupport::ReadUntil;
using testsupport::WriteBody;

const std::string kPage = "<html><body>reached through the bridge</body></html>";

// The first proxy connection's session with a tunnel opened on it; empty, with the failure
// recorded, when either does not come.
struct OpenedTunnel {
  // Handed on with the tunnel so that a test can still probe the same connection once the stream
  // has failed or ended.
  std::shared_ptr<testsupport::ProxySession> Session;
  http2::Http2ClientStream Tunnel;
};
asio::awaitable<std::optional<OpenedTunnel>> FirstTunnel(DataPlaneFixture& f) {
  auto session = co_await f.server.WaitForProxy(0, 5s);
  // What is streamed after an expectation is evaluated only when it fails, so error() is not
  // called on a session that did come. The same holds for the many checks of this form below.
  EXPECT_TRUE(session) << session.error().Text();
  if (!session) co_return std::nullopt;
  auto tunnel = co_await (*session)->OpenTunnel(5s);
  EXPECT_TRUE(tunnel) << tunnel.error().Text();
  if (!tunnel) co_return std::nullopt;
  co_return OpenedTunnel{*session, *tunnel};
}

// A request in origin form, for the web server itself and not for a proxy: it makes sense only
// once a CONNECT has led there, or when the local address is the web server's own.
std::string HttpGet(std::uint16_t port) {
  return "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// The application's page fetched through a tunnel request whose body speaks the local
// proxy's own protocol, as the cloud side does.
TEST(ServeHTTP, FetchesAPageThroughEachLocalProxy) {
  enum class Kind { HttpConnect, Socks5 };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {{"HTTP CONNECT", Kind::HttpConnect}, {"SOCKS5", Kind::Socks5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that the counts and error lines checked at the end belong to
    // this case alone.
    DataPlaneFixture f;
    testsupport::WebServer web(f.io.get_executor(), kPage);
    std::shared_ptr<proxy::HttpProxy> httpProxy;
    std::shared_ptr<proxy::Socks5Server> socks;
    // The test starts the proxy here, not the model, so ownLocalProxy finds no server of the
    // model's and the tunnel goes through joinLocalLeg, over a real TCP connection to the
    // listener.
    if (c.kind == Kind::HttpConnect) {
      httpProxy = std::make_shared<proxy::HttpProxy>(f.io.get_executor());
      f.SetLocalPort(proxy::testing::ServeOnLoopback(f.io.get_executor(), httpProxy));
    } else {
      socks = proxy::testing::NewSocks5(f.io.get_executor());
      f.SetLocalPort(proxy::testing::ServeOnLoopback(f.io.get_executor(), socks));
    }
    const std::uint16_t webPort = web.Port();

    f.t->handleReqProxy(f.control);
    auto body = [&]() -> asio::awaitable<void> {
      auto session = co_await f.server.WaitForProxy(0, 5s);
      EXPECT_TRUE(session) << session.error().Text();
      if (!session) co_return;
      EXPECT_EQ((*session)->RegProxy().ClientId, "loopback-client");
      EXPECT_EQ((*session)->RegProxy().JWT, f.token);
      auto tunnel = co_await (*session)->OpenTunnel(5s);
      EXPECT_TRUE(tunnel) << tunnel.error().Text();
      if (!tunnel) co_return;

      std::string reply;
      if (c.kind == Kind::HttpConnect) {
        const std::string target = "127.0.0.1:" + std::to_string(webPort);
        auto err =
            co_await WriteBody(*tunnel, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        EXPECT_FALSE(err) << err.Text();
        auto established = co_await ReadUntil(*tunnel, "\r\n\r\n");
        EXPECT_EQ(established, "HTTP/1.1 200 OK\r\n\r\n");
      } else {
        // The length is given because the greeting ends in a zero byte: built from the bare
        // literal, the string would stop before it and hold 2 bytes instead of 3. The same goes
        // for the other SOCKS5 strings.
        auto err = co_await WriteBody(*tunnel, std::string("\x05\x01\x00", 3));
        EXPECT_FALSE(err) << err.Text();
        auto chosen = co_await ReadAtLeast(*tunnel, 2);
        EXPECT_EQ(chosen, std::string("\x05\x00", 2));
        std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        // The port goes out with its high byte first: 8080, which is 0x1F90, becomes 0x1F and then
        // 0x90.
        connect.push_back(static_cast<char>(webPort >> 8));
        connect.push_back(static_cast<char>(webPort & 0xFF));
        err = co_await WriteBody(*tunnel, connect);
        EXPECT_FALSE(err) << err.Text();
        // A SOCKS5 reply with an IPv4 address is 4 + 4 + 2 = 10 bytes. Nothing has been asked of
        // the web server yet, so exactly these 10 can be there. The last two, a port, differ from
        // run to run, and only the first two bytes are compared.
        auto connected = co_await ReadAtLeast(*tunnel, 10);
        EXPECT_EQ(connected.size(), 10u);
        EXPECT_EQ(connected.substr(0, 2), std::string("\x05\x00", 2));
      }
      auto err = co_await WriteBody(*tunnel, HttpGet(webPort));
      EXPECT_FALSE(err) << err.Text();
      // Reading up to the page's text, not to the end of the stream, is what works here: the cloud
      // side has not ended its body yet, and the tunnel is still open.
      reply = co_await ReadUntil(*tunnel, kPage);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
      EXPECT_NE(reply.find(kPage), std::string::npos) << reply;

      // This head belongs to the tunnel's own HTTP/2 response; the "HTTP/1.1 200" checked above is
      // the web server's and travels inside the body. In HTTP/2 the headers come before the data,
      // so the head is already there.
      auto head = co_await testsupport::AwaitResponse(*tunnel, 5s);
      EXPECT_TRUE(head) << head.error().Text();
      if (head) {
        EXPECT_EQ(head->Status, 200);
      }
      // The cloud side ends the tunnel; the answer then ends too.
      EXPECT_FALSE(tunnel->RequestBody->Finish());
      auto rest = co_await testsupport::ReadBody(tunnel->ResponseBody, 5s);
      EXPECT_TRUE(rest) << rest.error().Text();
    };
    f.Run(body());
    // ASSERT and not EXPECT, since the next line reads element 0, which does not exist when no
    // request arrived.
    ASSERT_EQ(web.RequestHeads().size(), 1u);
    EXPECT_TRUE(web.RequestHeads()[0].starts_with("GET /index.html HTTP/1.1")) << web.RequestHeads()[0];
    EXPECT_TRUE(f.ErrorLines().empty());
  }
}

// The local proxy this model started serves its tunnels in this process, with no connection
// to its listener; the cloud side and the application see exactly what the same proxy gives a
// client on its listener (a proxy the model did not start, reached through a local leg).
TEST(ServeHTTP, OwnLocalProxyServesTunnelsInProcessWithTheBytesOfItsListener) {
  struct Ports {
    // Both ports are chosen when the servers of a run start, after the table of cases is built.
    // That is why a case holds a function that makes its request from the ports, not a finished
    // string.
    std::uint16_t web, refusing;
  };
  struct Case {
    const char* name;
    std::string type;
    std::function<std::string(const Ports&)> request;  // the whole request body
    // Only the beginning is written down, as a check that the listener's answer is the expected
    // one at all; the rest is covered by comparing the two runs byte for byte.
    std::string answerStart;
  };
  auto target = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  auto socksConnect = [](std::uint8_t command, std::uint16_t port) {
    std::string s("\x05\x01\x00\x05", 4);
    s.push_back(static_cast<char>(command));
    s += std::string("\x00\x01\x7f\x00\x00\x01", 6);
    s.push_back(static_cast<char>(port >> 8));
    s.push_back(static_cast<char>(port & 0xFF));
    return s;
  };
  const std::string socksChosen("\x05\x00", 2);
  const Case cases[] = {
      {"CONNECT with a request right behind it", "HTTP",
       [&](const Ports& p) {
         // The inner GET is in the same write as the CONNECT head, so the proxy may have read part
         // of it together with the head and has to pass those bytes on. The expected start shows
         // both answers: the proxy's 200 for the CONNECT, then the web server's.
         return "CONNECT " + target(p.web) + " HTTP/1.1\r\nHost: " + target(p.web) + "\r\n\r\n" +
                HttpGet(p.web);
       },
       "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"CONNECT to a closed port", "HTTP",
       [&](const Ports& p) { return "CONNECT " + target(p.refusing) + " HTTP/1.1\r\n\r\n"; },
       "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"CONNECT without a head's end", "HTTP",
       [](const Ports&) { return std::string("CONNECT 127.0.0.1:1"); }, ""},
      {"plain request", "HTTP",
       [&](const Ports& p) {
         return "GET http://" + target(p.web) + "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
       },
       "HTTP/1.1 200 OK\r\n"},
      {"plain requests kept alive, then a CONNECT on the same connection", "HTTP",
       [&](const Ports& p) {
         // Three requests in one go, the first two without "Connection: close" so that the
         // connection stays usable for the third. The answer to HEAD has no body, so a proxy that
         // waited for one would get stuck before the CONNECT. What follows the CONNECT head is no
         // longer the proxy's to parse.
         return "GET http://" + target(p.web) + "/a HTTP/1.1\r\nHost: x\r\n\r\nHEAD http://" + target(p.web) +
                "/b HTTP/1.1\r\nHost: x\r\n\r\nCONNECT " + target(p.web) + " HTTP/1.1\r\n\r\n" +
                HttpGet(p.web);
       },
       "HTTP/1.1 200 OK\r\n"},
      {"a body behind an expectation", "HTTP",
       [&](const Ports& p) {
         // The five bytes of "hello" match the Content-Length and are sent without waiting for the
         // 100 Continue, which still has to come first in the answer.
         return "POST http://" + target(p.web) +
                "/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
                "Connection: close\r\n\r\nhello";
       },
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 405 Method Not Allowed\r\n"},
      {"plain request to a closed port", "HTTP",
       [&](const Ports& p) { return "GET http://" + target(p.refusing) + "/ HTTP/1.1\r\nHost: x\r\n\r\n"; },
       "HTTP/1.1 502 Bad Gateway\r\n"},
      {"a head too large", "HTTP",
       [&](const Ports& p) {
         // 70 << 10 is 71,680 bytes in a single header value, so the head is too large before its
         // end is in sight.
         return "GET http://" + target(p.web) + "/ HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'b') +
                "\r\n\r\n";
       },
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"not HTTP", "HTTP", [](const Ports&) { return std::string("\x16\x03\x01 hello\r\n\r\n"); },
       "HTTP/1.1 400 Bad Request\r\n"},
      {"SOCKS5 CONNECT with a request right behind it", "SOCKS",
       [&](const Ports& p) { return socksConnect(1, p.web) + HttpGet(p.web); },
       socksChosen + std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8)},
      {"SOCKS5 CONNECT to a closed port", "SOCKS",
       [&](const Ports& p) { return socksConnect(1, p.refusing); },
       socksChosen + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"SOCKS5 BIND", "SOCKS", [&](const Ports& p) { return socksConnect(2, p.web); },
       socksChosen + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answers[2];
    // The listener's run comes first and fills answers[0], the reference; the in-process run fills
    // answers[1].
    for (const bool inProcess : {false, true}) {
      SCOPED_TRACE(inProcess ? "in process" : "through the listener");
      DataPlaneFixture f;
      testsupport::WebServer web(f.io.get_executor(), kPage);
      // Held in a local until the run is over, because the requests need this port to stay one
      // that refuses.
      auto refusing = proxy::testing::RefusingPort(f.io.get_executor());
      const Ports ports{web.Port(), refusing.local_endpoint().port()};
      std::shared_ptr<proxy::LoopbackListener> listener;
      if (inProcess) {
        // StartBridge makes the model start its own proxy, the one ownLocalProxy can find; the
        // branches below start the same kind of proxy outside the model.
        f.StartBridge(c.type);
        if (c.type == "HTTP") {
          listener = f.t->HttpServer();
        } else {
          listener = f.t->SocksServer();
        }
      } else if (c.type == "HTTP") {
        auto http = std::make_shared<proxy::HttpProxy>(f.io.get_executor());
        f.SetLocalPort(proxy::testing::ServeOnLoopback(f.io.get_executor(), http));
        listener = http;
      } else {
        auto socks = proxy::testing::NewSocks5(f.io.get_executor());
        f.SetLocalPort(proxy::testing::ServeOnLoopback(f.io.get_executor(), socks));
        listener = socks;
      }
      // The checks after the run read the listener's counter, so a proxy that was not started ends
      // the test here and not with a null dereference.
      ASSERT_TRUE(listener);
      f.t->handleReqProxy(f.control);
      auto body = [&]() -> asio::awaitable<void> {
        auto opened = co_await FirstTunnel(f);
        if (!opened) co_return;
        auto err = co_await WriteBody(opened->Tunnel, c.request(ports));
        EXPECT_FALSE(err) << err.Text();
        // The body is ended at once, before any answer is read: the end of the request must not
        // cut off an answer still on its way.
        EXPECT_FALSE(opened->Tunnel.RequestBody->Finish());
        // Every case's answer ends in order, not with a reset stream.
        auto all = co_await testsupport::ReadBody(opened->Tunnel.ResponseBody, 10s);
        EXPECT_TRUE(all) << all.error().Text();
        if (all) answers[inProcess ? 1 : 0] = *all;
      };
      f.Run(body());
      EXPECT_TRUE(answers[inProcess ? 1 : 0].starts_with(c.answerStart)) << answers[inProcess ? 1 : 0];
      // This is what tells the two paths apart, since their bytes are meant to be equal: a dialled
      // leg shows up as one accepted client, a tunnel served in process as none.
      EXPECT_EQ(listener->ClientsAccepted(), inProcess ? 0u : 1u);
      EXPECT_TRUE(f.ErrorLines().empty());
    }
    // The port of a SOCKS5 success reply is the one the proxy's connection to the application
    // happened to get.
    if (c.type == "SOCKS" && answers[0].size() >= 12 && answers[1].size() >= 12 && answers[0][3] == 0) {
      // The method reply takes bytes 0 and 1, and the port follows 8 bytes of the second reply, so
      // it is at 10 and 11; that explains the minimum size of 12. Byte 3 is the reply code, and
      // only a success, 0, carries a port that varies. Both answers get the same filler, and all
      // other bytes are still compared.
      answers[0].replace(10, 2, "pp");
      answers[1].replace(10, 2, "pp");
    }
    EXPECT_EQ(answers[1], answers[0]);
  }
}

// Proxy connections spread over the model's loop and two loops of other threads, with tunnels
// of several at once served in process by the model's own local proxy, whose listener stays on
// the model's loop.
TEST(ServeHTTP, ProxyConnectionsOnLoopsOfTheirOwnServeTunnelsSideBySide) {
  struct Case {
    const char* type;
    std::function<std::string(std::uint16_t web, int tunnel)> request;
  };
  const auto target = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const Case cases[] = {
      {"HTTP",
       [&](std::uint16_t web, int tunnel) {
         // CONNECT on the short path and plain requests through the parser, side by side.
         if (tunnel % 2 == 0) return "CONNECT " + target(web) + " HTTP/1.1\r\n\r\n" + HttpGet(web);
         // Taken by the odd tunnel numbers; with 12 tunnels each form is used six times, twice on
         // every connection.
         return "GET http://" + target(web) + "/index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
       }},
      {"SOCKS",
       [](std::uint16_t web, int) {
         // Greeting and CONNECT up to the address in one string: 3 + 8 = 11 bytes, with the port
         // and the GET right behind them.
         std::string s("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
         s.push_back(static_cast<char>(web >> 8));
         s.push_back(static_cast<char>(web & 0xFF));
         return s + HttpGet(web);
       }},
  };
  constexpr int kConnections = 3, kTunnelsEach = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    DataPlaneFixture f(kConnections);
    testsupport::WebServer web(f.io.get_executor(), kPage);
    f.StartBridge(c.type);
    // Declared after the fixture: its loops stop, and what is left on them goes, first.
    task::LoopPool loops(f.io.get_executor(), 2);
    std::atomic<int> asked{0};
    // The pool has 1 + 2 loops and the model asks once for each connection, so three turns of Next
    // put one connection on each loop. The lambda refers to asked and loops, which therefore have
    // to live as long as connections may be started.
    f.t->SetConnectionLoops([&] {
      ++asked;
      return loops.Next();
    });
    for (int i = 0; i < kConnections; ++i) f.t->handleReqProxy(f.control);

    // Given its full size before any fetch starts. Each fetch writes only the slot of its own
    // number, i * 4 + t, which runs from 0 to 11.
    std::vector<std::string> answers(kConnections * kTunnelsEach);
    // The captures live in the lambda object and not in the coroutine's frame, so fetch has to
    // outlive the tasks made from it. The session is taken by value because the loop's own
    // variable is gone at the end of its turn, while the task goes on.
    auto fetch = [&](std::shared_ptr<testsupport::ProxySession> session, int n) -> asio::awaitable<bool> {
      auto tunnel = co_await session->OpenTunnel(5s);
      EXPECT_TRUE(tunnel) << tunnel.error().Text();
      if (!tunnel) co_return false;
      auto err = co_await WriteBody(*tunnel, c.request(web.Port(), n));
      EXPECT_FALSE(err) << err.Text();
      answers[n] = co_await ReadUntil(*tunnel, kPage);
      EXPECT_FALSE(tunnel->RequestBody->Finish());
      auto rest = co_await testsupport::ReadBody(tunnel->ResponseBody, 10s);
      EXPECT_TRUE(rest) << rest.error().Text();
      co_return true;
    };
    auto body = [&]() -> asio::awaitable<void> {
      std::vector<std::shared_ptr<testsupport::Task<bool>>> tasks;
      for (int i = 0; i < kConnections; ++i) {
        auto session = co_await f.server.WaitForProxy(i, 5s);
        CO_ASSERT_TRUE(session) << session.error().Text();
        for (int t = 0; t < kTunnelsEach; ++t)
          tasks.push_back(testsupport::Spawn(f.io.get_executor(), fetch(*session, i * kTunnelsEach + t)));
      }
      // The tasks were started without being awaited, so that the tunnels overlap; this is where
      // they are collected. Returning earlier would let f.Run end with fetches still under way.
      auto all = co_await testsupport::WaitFor(
          [&] { return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->Done; }); }, 15s,
          "every tunnel's answer");
      EXPECT_TRUE(all);
    };
    f.Run(body());
    EXPECT_EQ(asked, kConnections);
    for (const auto& a : answers) EXPECT_NE(a.find(kPage), std::string::npos) << a;
    // One request for each tunnel, 12 in all: none was lost and none sent twice.
    EXPECT_EQ(web.RequestHeads().size(), answers.size());
    // Only one of the two servers runs in a case. Its count of 0 shows that tunnels from the other
    // threads' loops were served in process too, with no dial to the listener.
    EXPECT_EQ(
        f.t->HttpServer() ? f.t->HttpServer()->ClientsAccepted() : f.t->SocksServer()->ClientsAccepted(), 0u);
    EXPECT_TRUE(f.ErrorLines().empty());
  }
}

// Only the exact lower-case "true" makes a heartbeat probe; anything else is a tunnel.
TEST(ServeHTTP, HeartbeatProbeIsAnsweredWithoutALocalLeg) {
  DataPlaneFixture f;
  testsupport::WebServer web(f.io.get_executor(), kPage);
  // The web server itself stands where the local proxy would, so any local leg that is opened
  // shows up in its count of connections.
  f.SetLocalPort(web.Port());
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto session = co_await f.server.WaitForProxy(0, 5s);
    EXPECT_TRUE(session) << session.error().Text();
    if (!session) co_return;

    auto probe = co_await (*session)->Heartbeat(5s, "true");
    EXPECT_TRUE(probe) << probe.error().Text();
    if (probe) {
      EXPECT_EQ(probe->Head.Status, 200);
      EXPECT_EQ(http2::FindHttp2Header(probe->Head.Headers, "x-heartbeat"), "true");
      EXPECT_EQ(probe->Body, "");
    }

    // "TRUE" opens a local leg: here straight to the web server, which answers the GET
    // written into the tunnel.
    http2::Http2Headers upper;
    // Only the value decides: serveHTTP compares it with "true" exactly, so this request passes
    // the probe's branch and opens a tunnel.
    upper.push_back(http2::Http2Header{"X-HEARTBEAT", "TRUE"});
    auto tunnel = co_await (*session)->OpenTunnel(5s, false, upper);
    EXPECT_TRUE(tunnel) << tunnel.error().Text();
    if (!tunnel) co_return;
    auto err = co_await WriteBody(*tunnel, HttpGet(web.Port()));
    EXPECT_FALSE(err) << err.Text();
    auto reply = co_await ReadUntil(*tunnel, kPage);
    EXPECT_NE(reply.find(kPage), std::string::npos) << reply;
    auto head = co_await testsupport::AwaitResponse(*tunnel, 5s);
    EXPECT_TRUE(head) << head.error().Text();
    if (head) {
      // The x-heartbeat answer is set in the probe's branch alone, so a tunnel's head must not
      // have it.
      EXPECT_EQ(http2::FindHttp2Header(head->Headers, "x-heartbeat"), "");
    }
  };
  f.Run(body());
  // Connections are accepted in the order they were made: had the probe dialled, the web
  // server would have seen two.
  EXPECT_EQ(web.Connections(), 1);
  EXPECT_TRUE(f.ErrorLines().empty());
}

TEST(ServeHTTP, UnreachableLocalProxyResetsTheStream) {
  DataPlaneFixture f;
  auto refusing = proxy::testing::RefusingPort(f.io.get_executor());
  const std::uint16_t port = refusing.local_endpoint().port();
  f.SetLocalPort(port);
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto opened = co_await FirstTunnel(f);
    if (!opened) co_return;
    auto tunnel = &opened->Tunnel;
    auto head = co_await testsupport::AwaitResponse(*tunnel, 5s);
    // No head at all, not one with an error status: joinLocalLeg resets the stream before anything
    // has been answered.
    EXPECT_FALSE(head);
    if (!head) {
      EXPECT_EQ(head.error().Text(), "http2: stream reset: INTERNAL_ERROR");
    }

    // The connection itself goes on serving.
    auto probe = co_await opened->Session->Heartbeat(5s);
    EXPECT_TRUE(probe) << probe.error().Text();
  };
  f.Run(body());
  const auto lines = f.ErrorLines("Failed to open private leg ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to open private leg :" + std::to_string(port) +
                                   ": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: "))
      << lines[0];
  EXPECT_EQ(f.logs.Messages(log::Level::Error, "client"), lines);
}

// A local side that accepts and closes at once: the answer is an empty 200 once the cloud
// side has ended its body.
TEST(ServeHTTP, SilentLocalSideGivesAnEmptyAnswer) {
  DataPlaneFixture f;
  asio::ip::tcp::acceptor acceptor(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  f.SetLocalPort(acceptor.local_endpoint().port());
  int accepted = 0;
  auto closer = [&]() -> asio::awaitable<void> {
    // The accepted socket is a local of this coroutine and is closed when it returns, right after
    // the accept and without a byte read or written.
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) ++accepted;
  };
  asio::co_spawn(f.io, closer(), asio::detached);
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto opened = co_await FirstTunnel(f);
    if (!opened) co_return;
    auto tunnel = &opened->Tunnel;
    std::function<bool()> connected = [&] { return accepted == 1; };
    // The body is ended only after the local leg has been accepted; otherwise the test might check
    // a tunnel that ended before it reached the local side.
    auto waited = co_await testsupport::WaitFor(std::move(connected), 5s, "the local leg");
    EXPECT_TRUE(waited) << waited.Text();
    EXPECT_FALSE(tunnel->RequestBody->Finish());
    auto head = co_await testsupport::AwaitResponse(*tunnel, 5s);
    EXPECT_TRUE(head) << head.error().Text();
    if (head) {
      EXPECT_EQ(head->Status, 200);
    }
    auto rest = co_await testsupport::ReadBody(tunnel->ResponseBody, 5s);
    EXPECT_TRUE(rest) << rest.error().Text();
    if (rest) {
      EXPECT_EQ(*rest, "");
    }
  };
  f.Run(body());
  EXPECT_TRUE(f.ErrorLines().empty());
}

// Keep-alive refused on the local leg: that leg is closed and the answer is an empty 200,
// while the proxy connection (whose keep-alive went through) goes on.
TEST(ServeHTTP, RefusedKeepAliveOnTheLocalLegClosesItWithAnEmptyAnswer) {
  DataPlaneFixture f;
  asio::ip::tcp::acceptor acceptor(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  f.SetLocalPort(port);
  // The setter is called for the proxy connection as well as for the local leg, so the two are
  // told apart by the remote port, and only the leg to the acceptor is refused. The overload with
  // ec does not throw: on failure it gives an endpoint with port 0, which does not match.
  f.t->SetKeepAliveSetter([port](asio::ip::tcp::socket& s) -> util::Error {
    boost::system::error_code ec;
    if (s.remote_endpoint(ec).port() == port) return util::Error{"keep-alive refused"};
    return keepalive::KeepAlive(s);
  });
  std::string appEnding;
  auto application = [&]() -> asio::awaitable<void> {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    char byte = 0;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // "eof" stands for an orderly close with no byte sent before it. Anything else, such as data
    // or a reset, is written out so that a failed comparison shows what happened.
    appEnding = ec == asio::error::eof ? "eof" : "read " + std::to_string(n) + ": " + ec.message();
  };
  asio::co_spawn(f.io, application(), asio::detached);
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto opened = co_await FirstTunnel(f);
    if (!opened) co_return;
    auto tunnel = &opened->Tunnel;
    auto head = co_await testsupport::AwaitResponse(*tunnel, 5s);
    EXPECT_TRUE(head) << head.error().Text();
    if (head) {
      // On this path joinLocalLeg closes the leg but does not reset the stream, unlike after a
      // failed dial, so the cloud side sees a normal answer.
      EXPECT_EQ(head->Status, 200);
    }
    auto rest = co_await testsupport::ReadBody(tunnel->ResponseBody, 5s);
    EXPECT_TRUE(rest && rest->empty());
    // The application's coroutine notes the close in its own time, perhaps after the tunnel's
    // answer has ended, so the test waits for the note before the run is over.
    std::function<bool()> closed = [&] { return !appEnding.empty(); };
    auto waited = co_await testsupport::WaitFor(std::move(closed), 5s, "the application sees the close");
    EXPECT_TRUE(waited) << waited.Text();
    auto probe = co_await opened->Session->Heartbeat(5s);
    EXPECT_TRUE(probe) << probe.error().Text();
  };
  f.Run(body());
  EXPECT_EQ(appEnding, "eof");
  const auto lines = f.ErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Can not modify keep alive :" + std::to_string(port) + ": keep-alive refused");
}

// Each tunnel request has its own local connection and byte stream; ending one leaves the
// other running.
TEST(ServeHTTP, TwoTunnelsOnOneConnectionAreIndependent) {
  DataPlaneFixture f;
  testsupport::EchoServer echo(f.io);
  f.SetLocalPort(echo.Port());
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto session = co_await f.server.WaitForProxy(0, 5s);
    EXPECT_TRUE(session) << session.error().Text();
    if (!session) co_return;
    auto a = co_await (*session)->OpenTunnel(5s);
    auto b = co_await (*session)->OpenTunnel(5s);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;

    auto errA = co_await WriteBody(*a, "first stream");
    auto errB = co_await WriteBody(*b, "second");
    EXPECT_FALSE(errA || errB);
    // Read in the opposite order to the writes. If the two tunnels shared a local connection, b
    // would get a's bytes first. The counts are the lengths of the texts: 6 for "second", 12 for
    // "first stream".
    auto gotB = co_await ReadAtLeast(*b, 6);
    auto gotA = co_await ReadAtLeast(*a, 12);
    EXPECT_EQ(gotA, "first stream");
    EXPECT_EQ(gotB, "second");

    // The cloud side ends a: its answer ends, b still carries bytes.
    EXPECT_FALSE(a->RequestBody->Finish());
    auto restA = co_await testsupport::ReadBody(a->ResponseBody, 5s);
    EXPECT_TRUE(restA) << restA.error().Text();
    errB = co_await WriteBody(*b, " still here");
    EXPECT_FALSE(errB) << errB.Text();
    // " still here" is 11 bytes with its leading space. They come back after a has ended, so
    // closing a's local connection did not touch b's.
    auto moreB = co_await ReadAtLeast(*b, 11);
    EXPECT_EQ(moreB, " still here");
  };
  f.Run(body());
  EXPECT_EQ(echo.Accepted(), 2);
  EXPECT_TRUE(f.ErrorLines().empty());
}

// The cloud side ends its body at once; the application answers in pieces for longer than the
// silence bound: every piece arrives and the answer ends in order when the application closes.
TEST(ServeHTTP, AnAnswerThatKeepsComingAfterTheBodyIsNeverCut) {
  DataPlaneFixture f;
  // The first value is the wait for a local proxy, the second the silence allowed once the request
  // body has ended. The pieces come 100 ms apart, well inside 300 ms, but take about 1.2 s
  // together: a bound on the whole answer instead of on each silence would cut it.
  f.t->SetTunnelTimings(TunnelTimings{5s, 300ms});
  proxy::testing::ScriptedOrigin app(f.io.get_executor());
  f.SetLocalPort(app.Port());
  std::string sent;
  auto answer = [&]() -> asio::awaitable<void> {
    auto s = co_await app.Accept();
    co_await proxy::testing::ReadAll(s);  // until the cloud side's end of body
    for (int i = 0; i < 12; ++i) {        // 100 ms apart: four times the silence bound in all
      asio::steady_timer gap(s.get_executor(), 100ms);
      co_await gap.async_wait(asio::use_awaitable);
      const std::string piece = "piece " + std::to_string(i) + ";";
      co_await proxy::testing::Write(s, piece);
      // Added only after the write went through, so the comparison is with what the application
      // really sent. When the loop is done the socket goes out of scope, and that close ends the
      // answer.
      sent += piece;
    }
  };
  asio::co_spawn(f.io, answer(), asio::detached);
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto opened = co_await FirstTunnel(f);
    if (!opened) co_return;
    EXPECT_FALSE(opened->Tunnel.RequestBody->Finish());
    auto all = co_await testsupport::ReadBody(opened->Tunnel.ResponseBody, 10s);
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      EXPECT_EQ(*all, sent);
    }
  };
  f.Run(body());
  // Pieces 0 to 9 have 8 bytes each and pieces 10 and 11 have 9: 80 + 18 = 98, which is 12 * 8 +
  // 2. It shows that the application got through all twelve.
  EXPECT_EQ(sent.size(), 12 * 8u + 2);
}

// A POST through our HTTP proxy to a target that cannot be reached: the cloud side gets the
// proxy's whole 502 and an orderly end of the answer, not a reset stream.
TEST(ServeHTTP, ARefusalOfTheLocalProxyEndsTheTunnelInOrder) {
  DataPlaneFixture f;
  auto refusing = proxy::testing::RefusingPort(f.io.get_executor());
  const auto target = "127.0.0.1:" + std::to_string(refusing.local_endpoint().port());
  auto httpProxy = std::make_shared<proxy::HttpProxy>(f.io.get_executor());
  f.SetLocalPort(proxy::testing::ServeOnLoopback(f.io.get_executor(), httpProxy));
  f.t->handleReqProxy(f.control);
  auto body = [&]() -> asio::awaitable<void> {
    auto opened = co_await FirstTunnel(f);
    if (!opened) co_return;
    // 1 << 20 is 1,048,576 bytes, so much of the upload may still be coming when the proxy
    // refuses. Closing a TCP socket with unread data can reset the connection and lose an answer
    // already sent; the whole 502 below shows that it was not lost.
    const std::string upload(1 << 20, 'u');
    auto err = co_await WriteBody(
        opened->Tunnel, "POST http://" + target + "/upload HTTP/1.1\r\nHost: x\r\n" +
                            "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(opened->Tunnel.RequestBody->Finish());
    auto all = co_await testsupport::ReadBody(opened->Tunnel.ResponseBody, 10s);
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      EXPECT_EQ(*all, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  };
  f.Run(body());
  EXPECT_TRUE(f.ErrorLines().empty());
}

// A tunnel that comes the moment before the bridge and its local proxy are set up is served
// once they are; when they do not come within the wait the stream is refused, which the cloud
// side may retry, and nothing dials an empty address.
TEST(ServeHTTP, ATunnelBeforeTheBridgeWaitsForItOrIsRefused) {
  {
    SCOPED_TRACE("the bridge comes during the wait");
    DataPlaneFixture f;
    f.control->SetBridgeLocalAddr("");
    testsupport::WebServer web(f.io.get_executor(), kPage);
    auto httpProxy = std::make_shared<proxy::HttpProxy>(f.io.get_executor());
    const auto proxyPort = proxy::testing::ServeOnLoopback(f.io.get_executor(), httpProxy);
    f.t->handleReqProxy(f.control);
    auto body = [&]() -> asio::awaitable<void> {
      auto opened = co_await FirstTunnel(f);
      if (!opened) co_return;
      // In absolute form, as a proxy expects it. It is written while there is no local leg yet, so
      // these bytes have to be kept until one is open.
      auto err = co_await WriteBody(opened->Tunnel, "GET " + web.Url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_FALSE(err) << err.Text();
      // Frames are handled in order: once a later probe is answered, the tunnel's handler has
      // started and found no bridge.
      auto probe = co_await opened->Session->Heartbeat(5s);
      EXPECT_TRUE(probe) << probe.error().Text();
      // localProxyAddress looks at the address again every 20 ms, so the handler that is already
      // waiting picks up this port on one of its next looks.
      f.SetLocalPort(proxyPort);
      auto reply = co_await ReadUntil(opened->Tunnel, kPage);
      EXPECT_NE(reply.find(kPage), std::string::npos) << reply;
    };
    f.Run(body());
    EXPECT_TRUE(f.ErrorLines().empty());
  }
  {
    SCOPED_TRACE("no bridge within the wait");
    DataPlaneFixture f;
    // The wait is cut to 200 ms, about ten looks at 20 ms each, so the refusal comes long before
    // the 5 s allowed for the response below. The silence bound plays no part, as no leg is
    // opened.
    f.t->SetTunnelTimings(TunnelTimings{200ms, 10s});
    f.t->handleReqProxy(f.control);
    auto body = [&]() -> asio::awaitable<void> {
      auto opened = co_await FirstTunnel(f);
      if (!opened) co_return;
      auto head = co_await testsupport::AwaitResponse(opened->Tunnel, 5s);
      EXPECT_FALSE(head);
      if (!head) {
        EXPECT_EQ(head.error().Text(), "http2: stream reset: REFUSED_STREAM");
      }
    };
    f.Run(body());
    // Looks only for the message of a failed dial. The log is not empty here, since serveHTTP
    // reports the missing local proxy as an error with a text of its own.
    EXPECT_TRUE(f.ErrorLines("Failed to open private leg").empty());
  }
}

}  // namespace
}  // namespace bridge::tunnel
