// The local application proxy a bridge establishment starts or records.

#include "control/model.hpp"

#include "support/bridge_server.hpp"
#include "support/client_fixture.hpp"
#include "support/loopback.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::RunFor;

// The test and the model share config, so a proxy type changed by StartBridgeProxy can be read
// back here. The log capture is declared first and therefore destroyed last, after the model's
// other holders in this struct.
struct Fixture {
  CapturedLog logs;
  asio::io_context io;
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  // Writes its arguments into the shared config before creating the model, so use it once per
  // fixture.
  std::shared_ptr<Model> model(std::string proxyType, std::string applicationProxy = "") {
    config->ServerAddress = "127.0.0.1:1";
    config->ProxyType = std::move(proxyType);
    config->ApplicationHttpProxy = std::move(applicationProxy);
    return newClientModel(io.get_executor(), config, std::make_shared<EventsQueue>(io.get_executor()),
                          std::make_shared<EventsRegistry>(2, log::BridgeLogger()));
  }
  // Compares the whole message, not a prefix, and looks only at debug records of the "client"
  // component.
  bool debugLine(const std::string& text) const {
    for (const auto& m : logs.Messages(log::Level::Debug, "client"))
      if (m == text) return true;
    return false;
  }
};

// What the server at ":port" answers to a SOCKS5 greeting offering one method.
std::string socksGreeting(asio::io_context& io, const std::string& localAddr, std::uint8_t method) {
  // Drops the leading colon, so ":1080" gives 1080. An address without digits after its first
  // character makes std::stoi throw.
  const auto port = static_cast<std::uint16_t>(std::stoi(localAddr.substr(1)));
  // The coroutine reads its captures from the lambda object, so talk must outlive the run; as a
  // local variable it does.
  auto talk = [&io, port, method]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket s(io);
    auto [ec] = co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "connect: " + ec.message();
    // SOCKS version 5, one method offered, then the method itself.
    const std::uint8_t hello[] = {5, 1, method};
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "write: " + wec.message();
    std::uint8_t reply[2] = {};
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return "read: " + rec.message();
    // Renders the reply as version, space and method. The reply 0xff means that no offered method
    // is acceptable and is shown as X, so a refusal reads "5 X".
    co_return std::string{static_cast<char>('0' + reply[0]), ' ',
                          static_cast<char>(reply[1] == 0xff ? 'X' : '0' + reply[1])};
  };
  // Failures come back as text too, so a mismatch in the caller's comparison names the step that
  // failed.
  return RunFor(io, talk(), 10s).value_or("timed out");
}

// An HTTP proxy answers an HTTP request; a SOCKS5 greeting gets no SOCKS5 answer from it.
std::string httpAnswerStart(asio::io_context& io, const std::string& localAddr) {
  const auto port = static_cast<std::uint16_t>(std::stoi(localAddr.substr(1)));
  auto talk = [&io, port]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket s(io);
    auto [ec] = co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "connect: " + ec.message();
    // The target is a plain path and not an absolute URL, so the proxy has nowhere to forward it
    // and has to answer by itself.
    const std::string request = "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "write: " + wec.message();
    // Exactly the length of "HTTP/1.1", so any status code satisfies the caller. There is no
    // terminating zero, which is why the size is passed when the string is built.
    char head[8] = {};
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return "read: " + rec.message();
    co_return std::string(head, sizeof head);
  };
  return RunFor(io, talk(), 10s).value_or("timed out");
}

// A configured application proxy wins over the type: nothing is started locally, its address
// becomes the client proxy URL, and the type in the config changes from SOCKS to HTTP.
TEST(StartBridgeProxy, StartsTheConfiguredLocalProxyOrRecordsTheApplicationProxy) {
  struct Case {
    const char* name;
    std::string type;
    std::string applicationProxy;
    std::string wantType;
    bool wantHttp, wantSocks;
    std::string wantDebugPrefix;
  };
  const Case cases[] = {
      {"HTTP", "HTTP", "", "HTTP", true, false, "Started HTTP proxy @ :"},
      {"SOCKS", "SOCKS", "", "SOCKS", false, true, "Started socks5 proxy @ :"},
      {"application proxy overrides SOCKS", "SOCKS", "127.0.0.1:3128", "HTTP", false, false,
       "Using HTTP proxy @ 127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto m = f.model(c.type, c.applicationProxy);
    // Called directly, so no bridge server is needed.
    m->StartBridgeProxy();
    EXPECT_EQ(f.config->ProxyType, c.wantType);
    EXPECT_EQ(static_cast<bool>(m->GetTunnels()->HttpServer()), c.wantHttp);
    EXPECT_EQ(static_cast<bool>(m->GetTunnels()->SocksServer()), c.wantSocks);
    const std::string url = m->ClientProxyURL();
    bool logged = false;
    for (const auto& l : f.logs.Messages(log::Level::Debug, "client"))
      logged |= l.starts_with(c.wantDebugPrefix);
    EXPECT_TRUE(logged);
    if (!c.applicationProxy.empty()) {
      EXPECT_EQ(url, c.applicationProxy);
      // The remaining checks talk to a locally started proxy, and here there is none.
      continue;
    }
    // Has to stop the test on failure, because the helpers below take the port from the text after
    // the colon.
    ASSERT_TRUE(url.starts_with(":")) << url;
    // The prefix ends with the colon that url starts with, so one is cut off: "Started HTTP proxy
    // @ " plus ":8080".
    EXPECT_TRUE(f.debugLine(c.wantDebugPrefix.substr(0, c.wantDebugPrefix.size() - 1) + url));
    if (c.wantSocks) {
      EXPECT_TRUE(f.debugLine("Created SOCKS proxy"));
      EXPECT_EQ(socksGreeting(f.io, url, 0), "5 0");  // no authentication
      EXPECT_EQ(socksGreeting(f.io, url, 2), "5 X");  // user name and password only: refused
    } else {
      EXPECT_EQ(httpAnswerStart(f.io, url), "HTTP/1.1");
    }
  }
}

// The bridge allocated again on the same model: no second proxy, and the type announced next
// is the one of the proxy that runs.
TEST(StartBridgeProxy, ARepeatedCallKeepsTheRunningProxyAndItsType) {
  for (const std::string type : {"HTTP", "SOCKS"}) {
    SCOPED_TRACE(type);
    Fixture f;
    auto m = f.model(type);
    m->StartBridgeProxy();
    const std::string url = m->ClientProxyURL();
    // Keeps both server pointers, one of which is empty, so the second call is shown neither to
    // replace the running proxy nor to add the other kind.
    const auto http = m->GetTunnels()->HttpServer();
    const auto socks = m->GetTunnels()->SocksServer();
    m->StartBridgeProxy();
    EXPECT_EQ(m->ClientProxyURL(), url);
    EXPECT_EQ(m->GetTunnels()->HttpServer(), http);
    EXPECT_EQ(m->GetTunnels()->SocksServer(), socks);
    EXPECT_EQ(f.config->ProxyType, type);
    // The second call logs this wording for a running SOCKS proxy too, yet the type in the config
    // stays SOCKS.
    EXPECT_TRUE(f.debugLine("Using HTTP proxy @ " + url));
  }
}

// The type is looked at only when the bridge is established, so the program gets that far.
TEST(StartBridgeProxyDeathTest, AnInvalidTypeEndsTheProgramOnceTheBridgeIsAllocated) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto allocate = [] {
    // The death test matches only the child's standard error, so standard output is pointed there.
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
    CapturedLog logs;
    asio::io_context io;
    testsupport::InstallTestCa();
    testsupport::LoopbackBridgeServer server(io);
    auto config = std::make_shared<Configuration>();
    config->ServerAddress = server.Address();
    // Type names are matched in exact case, which makes the lower-case "socks" invalid.
    config->ProxyType = "socks";
    auto m = newClientModel(io.get_executor(), config, std::make_shared<EventsQueue>(io.get_executor()),
                            std::make_shared<EventsRegistry>(2, log::BridgeLogger()));
    // A real loopback server is needed because Run has to get through establishing the bridge
    // before the type is examined.
    auto run = [m]() -> asio::awaitable<void> { co_await m->Run(std::nullopt, std::nullopt, nullptr, ""); };
    // If the program doesn't exit within this time, allocate returns and EXPECT_EXIT fails.
    RunFor(io, run(), 10s);
  };
#if GTEST_USES_SIMPLE_RE
  // gtest's own small regular expressions (Windows) have no alternatives.
  EXPECT_EXIT(allocate(), ::testing::ExitedWithCode(1), "Invalid proxy type socks\n$");
#else
  // Other lines may come before the message, but it has to start a line and be the last output.
  EXPECT_EXIT(allocate(), ::testing::ExitedWithCode(1), "(^|\n)Invalid proxy type socks\n$");
#endif
}

}  // namespace
}  // namespace bridge::client
