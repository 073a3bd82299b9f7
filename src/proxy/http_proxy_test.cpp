#include "proxy/http_proxy.hpp"

#include "proxy/proxy_testing.hpp"
#include "support/loopback.hpp"
#include "support/run_program.hpp"
#include "support/web_server.hpp"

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

constexpr auto kCurlLimit = std::chrono::milliseconds(15000);

// Sets (or, given nullopt, removes) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    testsupport::SetEnvironment(name, value.value_or(""));
  }
  ~ScopedEnv() { testsupport::SetEnvironment(name_, old_.value_or("")); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// curl against a web server, through the proxy, on an io_context of their own thread.
class HttpProxyCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = testing::CurlPath();
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
  }
  void Start() {
    proxyPort_ =
        testing::ServeOnLoopback(io_.io.get_executor(), std::make_shared<HttpProxy>(io_.io.get_executor()));
    io_.Start();
  }
  testsupport::ProgramResult Curl(std::vector<std::string> args) {
    std::vector<std::string> all{"-sS", "--max-time", "10", "-x",
                                 "http://127.0.0.1:" + std::to_string(proxyPort_)};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunProgram(curl_, all, kCurlLimit);
  }

  testing::IoThread io_;
  testsupport::WebServer web_{io_.io.get_executor(), "hello through the proxy\n"};
  std::string curl_;
  std::uint16_t proxyPort_ = 0;
};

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
  EXPECT_EQ(web_.Connections(), 1);
}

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
  explicit FakeUpstream(const asio::any_io_executor& ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::awaitable<void> ServeOne() {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string buf;
    auto [rerr, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    {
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
  std::mutex mu;
  std::string requestLine;
};

TEST_F(HttpProxyCurl, PlainRequestsFollowTheProxyVariables) {
  FakeUpstream upstream(io_.io.get_executor());
  const std::string upstreamUrl =
      "http://127.0.0.1:" + std::to_string(upstream.acceptor.local_endpoint().port());
  ScopedEnv httpProxy("http_proxy", upstreamUrl);
  ScopedEnv httpProxyUpper("HTTP_PROXY", std::nullopt);
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  asio::co_spawn(io_.io, upstream.ServeOne(), [](std::exception_ptr) {});
  Start();  // the proxy reads the variables when it is made

  auto viaUpstream = Curl({"http://app.test/path?q=1"});
  ASSERT_EQ(viaUpstream.exitStatus, 0) << viaUpstream.err;
  EXPECT_EQ(viaUpstream.out, "upstream");
  EXPECT_EQ(upstream.RequestLine(), "GET http://app.test/path?q=1 HTTP/1.1\r\n");

  // Loopback targets go direct, as with any default HTTP client.
  auto direct = Curl({web_.Url("/local")});
  ASSERT_EQ(direct.exitStatus, 0) << direct.err;
  EXPECT_EQ(direct.out, web_.Page());
  io_.Stop();  // before the variables are restored: the resolver may read the environment
}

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
    EXPECT_EQ(heads.size(), 1u);
    if (heads.empty()) co_return;
    std::string head = heads[0];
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
    const std::string targets[] = {"127.0.0.1:" + refusedPort, "127.0.0.1:notaport", "127.0.0.1:70000"};
    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      auto client = co_await Connect(port);
      co_await testing::Write(client, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      auto all = co_await ReadAll(client);
      EXPECT_EQ(all, "HTTP/1.1 404 Not Found\r\n\r\n");
    }
  });
}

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

}  // namespace
}  // namespace bridge::proxy
