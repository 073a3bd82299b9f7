/*
 * Checks the proxy from the outside, over loopback connections, by comparing what the client
 * receives with what the origin was sent. The fixture tests run curl as a separate program against
 * a proxy and web server on an io_context with its own thread. The others write raw bytes from a
 * coroutine that shares its executor with the proxy, which lets them split messages, break them
 * off or stall them at a chosen point. Environment variables are shared by the whole process and
 * read when a proxy is made, so a test must set them before it makes one.
 */
#include "proxy/http_proxy.hpp"

#include "support/loopback.hpp"
#include "support/proxy_peers.hpp"
#include "support/run_program.hpp"
#include "support/web_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace bridge::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Connect;
using testing::ReadAll;

// Longer than the 10 seconds that Curl() allows with --max-time, so a stalled transfer normally
// ends with curl's own message in err and this limit stays a backstop.
constexpr auto kCurlLimit = std::chrono::milliseconds(15000);

// Sets (or, given nullopt, removes) an environment variable for one test.
class ScopedEnv {
 public:
  // Keeps the name pointer itself, so the name must outlive the object; the string literals used
  // here do. The old value is copied before the change, because the pointer from getenv may not
  // survive it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    testsupport::SetEnvironment(name, value.value_or(""));
  }
  ~ScopedEnv() { testsupport::SetEnvironment(name_, old_.value_or("")); }

 private:
  const char* name_;
  // Empty when the variable was not set before the test.
  std::optional<std::string> old_;
};

// curl against a web server, through the proxy, on an io_context of their own thread.
class HttpProxyCurl : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so on a machine without curl neither the
  // proxy nor the io thread is started.
  void SetUp() override {
    curl_ = testing::CurlPath();
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
  }
  // Not part of SetUp, because a test may first have to change the environment that the HttpProxy
  // constructor reads. The listener is set up before the thread runs, so proxyPort_ is known by
  // the time curl needs it.
  void Start() {
    proxyPort_ =
        testing::ServeOnLoopback(io_.io.get_executor(), std::make_shared<HttpProxy>(io_.io.get_executor()));
    io_.Start();
  }
  // Blocks the test's thread until curl exits, while the io thread serves it. -sS hides the
  // progress meter but keeps error messages, which the assertions print from err.
  testsupport::ProgramResult Curl(std::vector<std::string> args) {
    std::vector<std::string> all{"-sS", "--max-time", "10", "-x",
                                 "http://127.0.0.1:" + std::to_string(proxyPort_)};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunProgram(curl_, all, kCurlLimit);
  }

  // Must stay ahead of web_, whose initializer takes its executor; being declared first, it is
  // also destroyed after web_.
  testing::IoThread io_;
  testsupport::WebServer web_{io_.io.get_executor(), "hello through the proxy\n"};
  std::string curl_;
  std::uint16_t proxyPort_ = 0;
};

// Both URLs go to one curl run, since only a single process can reuse its connection. -v makes
// curl report the reuse on stderr, where the test looks for it.
TEST_F(HttpProxyCurl, PlainRequestsShareOneKeptAliveConnection) {
  Start();
  auto got = Curl({"-v", web_.Url("/a"), web_.Url("/b?x=1")});
  ASSERT_EQ(got.exitStatus, 0) << got.err;
  EXPECT_EQ(got.out, web_.Page() + web_.Page());
  EXPECT_NE(got.err.find("Re-using existing connection"), std::string::npos) << got.err;
  auto heads = web_.RequestHeads();
  ASSERT_EQ(heads.size(), 2u);
  // The origin sees origin-form targets, and both requests came over one upstream connection.
  EXPECT_TRUE(heads[0].starts_with("GET /a HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /b?x=1 HTTP/1.1\r\n")) << heads[1];
  // serveClient keeps its upstream connection while the peer stays the same and the last answer
  // allows reuse, so the second request must not dial again.
  EXPECT_EQ(web_.Connections(), 1);
}

// -p makes curl use CONNECT even for an http URL. The request inside the tunnel is curl's own and
// reaches the origin as written, so the origin form seen below is not the proxy's rewriting.
TEST_F(HttpProxyCurl, ConnectTunnel) {
  Start();
  auto got = Curl({"-p", "-v", web_.Url("/tunnelled")});
  ASSERT_EQ(got.exitStatus, 0) << got.err;
  EXPECT_EQ(got.out, web_.Page());
  EXPECT_NE(got.err.find("HTTP/1.1 200 OK"), std::string::npos) << got.err;
  auto heads = web_.RequestHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /tunnelled HTTP/1.1\r\n")) << heads[0];
}

// A loopback stand-in for a corporate proxy: records the request line, answers a fixed page.
struct FakeUpstream {
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the port can be
  // read, and a client can connect, before ServeOne runs.
  explicit FakeUpstream(const asio::any_io_executor& ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  // Takes one connection and then accepts no more. The read may bring in headers too, so only the
  // first n bytes, up to and including the line end, are kept; a failed read leaves the line
  // empty.
  asio::awaitable<void> ServeOne() {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string buf;
    auto [rerr, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    {
      // The inner block releases the lock before the next co_await, so it is not held while the
      // coroutine is suspended.
      std::lock_guard lock(mu);
      requestLine = buf.substr(0, n);
    }
    co_await testing::Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream");
  }
  std::string RequestLine() {
    std::lock_guard lock(mu);
    return requestLine;
  }
  tcp::acceptor acceptor;
  // Guards requestLine, written on the io thread and read from the test's thread.
  std::mutex mu;
  std::string requestLine;
};

TEST_F(HttpProxyCurl, PlainRequestsFollowTheProxyVariables) {
  FakeUpstream upstream(io_.io.get_executor());
  const std::string upstreamUrl =
      "http://127.0.0.1:" + std::to_string(upstream.acceptor.local_endpoint().port());
  ScopedEnv httpProxy("http_proxy", upstreamUrl);
  // The other spellings are overridden as well, so that settings of the machine running the test
  // cannot change the route.
  ScopedEnv httpProxyUpper("HTTP_PROXY", std::nullopt);
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  // Only queued here: the coroutine first runs when Start() sets the io thread going.
  asio::co_spawn(io_.io, upstream.ServeOne(), [](std::exception_ptr) {});
  Start();  // the proxy reads the variables when it is made

  auto viaUpstream = Curl({"http://app.test/path?q=1"});
  ASSERT_EQ(viaUpstream.exitStatus, 0) << viaUpstream.err;
  EXPECT_EQ(viaUpstream.out, "upstream");
  // The target stays in absolute form, because serveClient shortens it to a path only when it
  // dials the origin itself. The host name is left to the upstream as well, so app.test need not
  // resolve.
  EXPECT_EQ(upstream.RequestLine(), "GET http://app.test/path?q=1 HTTP/1.1\r\n");

  // Loopback targets go direct, as with any default HTTP client.
  auto direct = Curl({web_.Url("/local")});
  ASSERT_EQ(direct.exitStatus, 0) << direct.err;
  // The two servers answer with different text, so the page proves that this request did not go
  // through the upstream.
  EXPECT_EQ(direct.out, web_.Page());
  io_.Stop();  // before the variables are restored: the resolver may read the environment
}

// X-Hop is in no fixed list: it has to go because the Connection header names it. X-End-To-End is
// the counterpart that must survive.
TEST(HttpProxy, HopByHopHeadersStayOnTheirHop) {
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testsupport::WebServer web(ex, "page");
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
    auto client = co_await Connect(port);
    co_await testing::Write(client, "GET " + web.Url("/h") +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n"
                                        "Connection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
                                        "TE: trailers\r\nX-End-To-End: 2\r\n\r\n");
    auto reply = co_await ReadAll(client);  // the client asked to close: the proxy ends it
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\npage")) << reply;
    auto heads = web.RequestHeads();
    // EXPECT with an explicit co_return, since the ASSERT macros use a plain return, which a
    // coroutine does not allow.
    EXPECT_EQ(heads.size(), 1u);
    if (heads.empty()) co_return;
    std::string head = heads[0];
    // "close" must be missing too: the client's wish to close concerns its own hop, and the proxy
    // asks for keep-alive upstream. The search is case-sensitive and covers the whole head.
    for (auto* gone : {"Proxy-Connection", "X-Hop", "Keep-Alive", "TE:", "close"}) {
      EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in\n" << head;
    }
    EXPECT_NE(head.find("X-End-To-End: 2"), std::string::npos) << head;
    EXPECT_NE(head.find("Host: 127.0.0.1"), std::string::npos) << head;
  });
}

TEST(HttpProxy, ConnectToUnreachableTargetAnswers404AndCloses) {
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto refusing = testing::RefusingPort(ex);
    const auto refusedPort = std::to_string(refusing.local_endpoint().port());
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
    // The first target is well formed and fails when dialled; the others name no usable port, as
    // 70000 is above the maximum of 65535. Both kinds of failure must give the same answer.
    const std::string targets[] = {"127.0.0.1:" + refusedPort, "127.0.0.1:notaport", "127.0.0.1:70000"};
    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      auto client = co_await Connect(port);
      co_await testing::Write(client, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      auto all = co_await ReadAll(client);
      // ReadAll returns once the proxy ends its sending side, so the comparison covers the close
      // as well as the exact text.
      EXPECT_EQ(all, "HTTP/1.1 404 Not Found\r\n\r\n");
    }
  });
}

// Each request fails a different check: a target that is no absolute URL, a scheme other than
// http, and a line the parser itself rejects.
TEST(HttpProxy, RefusesWhatIsNotAProxyRequest) {
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
    const std::string requests[] = {
        "GET /origin-form HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET ftp://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "not http at all\r\n\r\n",
    };
    for (const auto& request : requests) {
      SCOPED_TRACE(request);
      auto client = co_await Connect(port);
      co_await testing::Write(client, request);
      auto all = co_await ReadAll(client);
      EXPECT_TRUE(all.starts_with("HTTP/1.1 400 Bad Request\r\n")) << all;
    }
  });
}

// Server-sent events, long polling and uploads: every piece goes on as soon as it arrives, in
// either direction, and an answer the application breaks off still passes on what came.
TEST(HttpProxy, EachPieceGoesOnAtOnce) {
  // The order of the steps is the test: each side sends its next piece only after the previous one
  // was seen at the far end. A proxy that collected a whole body first would never get the rest.
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::ScriptedOrigin origin(ex);
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
    auto client = co_await Connect(port);
    co_await testing::Write(client, "POST " + origin.Url("/events") +
                                        " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "5\r\nhello\r\n");
    auto app = co_await origin.Accept();
    std::string atApp;
    // Only the first piece exists yet: it must not wait for more.
    auto gotHello = co_await testing::ReadUntil(app, atApp, "hello");
    EXPECT_TRUE(gotHello) << atApp;
    co_await testing::Write(client, "0\r\n\r\n");
    auto gotEnd = co_await testing::ReadUntil(app, atApp, "0\r\n\r\n");
    EXPECT_TRUE(gotEnd) << atApp;

    co_await testing::Write(app,
                            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n7\r\nevent1\n\r\n");
    std::string atClient;
    auto gotFirst = co_await testing::ReadUntil(client, atClient, "event1");
    EXPECT_TRUE(gotFirst) << atClient;
    // The size 7 counts the six characters of "event2" and the newline. The zero chunk then ends
    // the answer but not the connection, which the next request uses again.
    co_await testing::Write(app, "7\r\nevent2\n\r\n0\r\n\r\n");
    auto gotLast = co_await testing::ReadUntil(client, atClient, "0\r\n\r\n");
    EXPECT_TRUE(gotLast) << atClient;
    EXPECT_NE(atClient.find("event2"), std::string::npos) << ::testing::PrintToString(atClient);

    // The next answer promises more than the application sends before it closes.
    co_await testing::Write(client, "GET " + origin.Url("/cut") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Read from the same app socket without another Accept, so this also shows that the upstream
    // connection was reused after a complete chunked answer.
    auto second = co_await testing::ReadUntil(app, atApp, "GET /cut");
    EXPECT_TRUE(second) << atApp;
    // 14 of the promised 100 bytes. relayMessage passes them on, then fails on the next read, and
    // serveClient returns, which closes the client's connection and lets ReadAll finish.
    co_await testing::Write(app, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial answer");
    app.close();
    auto rest = co_await ReadAll(client);
    EXPECT_TRUE(rest.ends_with("\r\n\r\npartial answer")) << rest;
  });
}

// A WebSocket handshake through the proxy: the application's 101, then bytes both ways.
TEST(HttpProxy, UpgradeSwitchesToBytesBothWays) {
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::ScriptedOrigin origin(ex);
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
    auto client = co_await Connect(port);
    co_await testing::Write(client, "GET " + origin.Url("/ws") +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                                        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto app = co_await origin.Accept();
    std::string head;
    auto gotHead = co_await testing::ReadUntil(app, head, "\r\n\r\n");
    EXPECT_TRUE(gotHead) << head;
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
    // The client sent "keep-alive, Upgrade"; removeHopByHop replaces the whole header with the one
    // token that still applies.
    EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos) << head;

    // The first bytes of the new protocol follow the 101 in the same write, so they may already
    // sit in the proxy's upstream buffer when it switches. They must reach the client before
    // anything the relay reads later.
    co_await testing::Write(app,
                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\n\r\nfrom the app");
    std::string atClient;
    auto switched = co_await testing::ReadUntil(client, atClient, "from the app");
    EXPECT_TRUE(switched) << atClient;
    EXPECT_TRUE(atClient.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << atClient;
    EXPECT_NE(atClient.find("Upgrade: websocket\r\n"), std::string::npos) << atClient;

    co_await testing::Write(client, "from the client");
    // 15 is the length of "from the client".
    auto echoed = co_await testing::ReadExactly(app, 15);
    EXPECT_EQ(echoed, "from the client");
    // Closing one direction must carry through the relay: the app sees the end of input, with no
    // stray bytes before it.
    testing::ShutdownSend(client);
    auto ended = co_await ReadAll(app);
    EXPECT_EQ(ended, "");
  });
}

TEST(HttpProxy, RequestHeadsAreBoundedInSizeAndTime) {
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testsupport::WebServer web(ex, "page");
    HttpProxyTimings timings;
    // Short so that the unfinished head below is given up quickly. It holds for the other cases
    // too, whose heads must arrive whole within the 300 ms.
    timings.RequestHead = 300ms;
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex, timings));
    // Connection: close makes the proxy end the connection after its answer; without it ReadAll
    // would wait on a connection kept alive.
    auto withHeader = [&](std::size_t size) {
      return "GET " + web.Url("/") +
             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n";
    };
    {
      SCOPED_TRACE("a large head that browsers do send");
      auto client = co_await Connect(port);
      co_await testing::Write(client, withHeader(48 << 10));
      auto reply = co_await ReadAll(client);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 100);
    }
    {
      SCOPED_TRACE("a head beyond the bound");
      auto client = co_await Connect(port);
      // 102400 bytes of header value against 49152 above: the two sizes bracket the limit, so the
      // test does not depend on its exact value.
      co_await testing::Write(client, withHeader(100 << 10));
      auto reply = co_await ReadAll(client);
      EXPECT_EQ(
          reply,
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    {
      SCOPED_TRACE("a head that never ends");
      auto client = co_await Connect(port);
      // No blank line follows, so the head stays incomplete until the time bound passes. The proxy
      // then closes without any answer, hence the empty reply.
      co_await testing::Write(client, "GET " + web.Url("/") + " HTTP/1.1\r\nX-Slow: a");
      auto reply = co_await ReadAll(client);  // ends only because the proxy closes
      EXPECT_EQ(reply, "");
    }
  });
}

// A request the proxy answers without reading its body: the answer arrives whole and the
// connection ends in order, not with a reset under unread bytes.
TEST(HttpProxy, RefusalsArriveWholeAndEndInOrder) {
  testsupport::RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto refusing = testing::RefusingPort(ex);
    const auto target = "127.0.0.1:" + std::to_string(refusing.local_endpoint().port());
    const auto port = testing::ServeOnLoopback(ex, std::make_shared<HttpProxy>(ex));
    struct Case {
      std::string name;
      std::string head;
      std::string want;
    };
    // 4 MiB, 4194304 bytes, so that much of it can still be under way when the refusal is sent.
    const std::string body(4 << 20, 'b');
    // In both cases the dial fails after the head was read and before the body is. The same body
    // follows each head: for the POST it is the announced content, for the CONNECT it is early
    // tunnel data.
    const Case cases[] = {
        {"POST to an unreachable target",
         "POST http://" + target +
             "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"CONNECT to an unreachable target with early bytes",
         "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = co_await Connect(port);
      auto send = [&]() -> asio::awaitable<void> {
        // The joined string is a temporary, but it lives until the end of the full expression,
        // co_await included, so the buffer stays valid for the whole write.
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(c.head + body),
                                                  asio::as_tuple(asio::use_awaitable));
        // Lets the proxy's draining read reach the end of input instead of running until its
        // linger time is up.
        if (!ec) testing::ShutdownSend(client);
      };
      // Sending runs beside the reading loop, so the answer can arrive while the body is still
      // going out.
      asio::co_spawn(ex, send(), asio::detached);
      std::string reply;
      boost::system::error_code end;
      std::array<char, 4096> buf{};
      // Reads by hand because the error that ends the connection matters here, not just the text.
      // A failing read reports zero bytes, so appending before the error is examined adds nothing.
      while (!end) {
        auto [ec, n] =
            co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        reply.append(buf.data(), n);
        end = ec;
      }
      EXPECT_EQ(reply, c.want);
      // eof means the proxy ended its side in order; closing with unread bytes would show up as a
      // connection reset instead.
      EXPECT_EQ(end, asio::error::eof) << end.message();
    }
  });
}

}  // namespace
}  // namespace bridge::proxy
