/*
 * Runs the SOCKS5 server on a loopback port and compares what it sends with expected bytes, first
 * with curl as the client and then with requests built by hand. The raw-byte tests run client,
 * server and target as coroutines on the one executor of RunTest, so a plain vector can collect
 * log lines, which are checked once RunTest has returned. The curl test waits for a child process
 * instead, so its server has to run on an I/O context started beforehand. The last test needs no
 * server: it calls the log prefix function under a changed time zone.
 */
#include "proxy/socks5_server.hpp"

#include "support/loopback.hpp"
#include "support/proxy_peers.hpp"
#include "support/run_program.hpp"
#include "support/sockets.hpp"
#include "support/toolkit.hpp"
#include "support/web_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace bridge::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::Connect;
using testing::ReadAll;

TEST(Socks5ServerCurl, FetchesAPage) {
  const auto curl = testing::CurlPath();
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  testing::IoThread io;
  testsupport::WebServer web(io.io.get_executor(), "hello through socks\n");
  const auto port = testing::ServeOnLoopback(io.io.get_executor(), testing::NewSocks5(io.io.get_executor()));
  io.Start();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const std::string webPort = std::to_string(web.Port());
  struct Case {
    std::string option;
    std::string url;  // by name only where the server resolves it
  };
  // With --socks5 curl resolves names itself and sends an address; with --socks5-hostname it hands
  // the name to the proxy. The two runs so cover the address and the domain form of CONNECT.
  const Case cases[] = {
      {"--socks5", "http://127.0.0.1:" + webPort + "/by-address"},
      {"--socks5-hostname", "http://localhost:" + webPort + "/by-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Curl's own limit of 10 seconds is shorter than the 15 seconds given to the process, so a
    // stalled transfer ends with curl's message in got.err.
    auto got = testsupport::RunProgram(curl, {"-sS", "--max-time", "10", c.option, proxy, c.url},
                                       std::chrono::milliseconds(15000));
    EXPECT_EQ(got.exitStatus, 0) << got.err;
    EXPECT_EQ(got.out, web.Page());
  }
  // Stopped before the recorded requests are read, so none can be added while they are checked.
  io.Stop();
  auto heads = web.RequestHeads();
  // An ASSERT, because the next lines index both entries. The runs follow one another, so the
  // heads stand in the order of the cases.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /by-address HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /by-name HTTP/1.1\r\n")) << heads[1];
}

TEST(Socks5Server, RefusalsAndUnsupportedCommands) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> greeting;
    std::vector<std::uint8_t> request;  // empty: none is sent
    std::string want;                   // everything the server sends before closing
  };
  // Version 5, one method offered, method 0 (no authentication).
  const std::vector<std::uint8_t> noAuth{5, 1, 0};
  // The explicit length keeps the zero byte; as a plain C string the literal would end after the
  // 5.
  const std::string chosen("\x05\x00", 2);
  // A failure reply is ten bytes: version, code, a reserved zero, address type 1 (IPv4), then four
  // address bytes and two port bytes, all zero.
  auto replyWith = [](std::uint8_t code) {
    return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
  };
  // A version 5 greeting without method 0 is answered 5, 0xFF, while a SOCKS4 greeting gets no
  // bytes at all. Requests that fail get the method choice and then code 7 (command), 8 (address
  // type) or 4 (host unreachable). The unknown type 9 is sent without an address, since its length
  // could not be known.
  const Case cases[] = {
      {"user and password only", {5, 1, 2}, {}, std::string("\x05\xFF", 2)},
      {"GSSAPI and user and password", {5, 2, 1, 2}, {}, std::string("\x05\xFF", 2)},
      {"BIND", noAuth, {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, chosen + replyWith(7)},
      {"UDP ASSOCIATE", noAuth, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, chosen + replyWith(7)},
      {"BIND by name", noAuth, {5, 2, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}, chosen + replyWith(7)},
      {"unknown address type", noAuth, {5, 1, 0, 9}, chosen + replyWith(8)},
      // An empty name would resolve to this machine itself.
      {"empty domain name", noAuth, {5, 1, 0, 3, 0, 0, 80}, chosen + replyWith(4)},
      {"SOCKS4 greeting", {4, 1, 0, 80, 127, 0, 0, 1, 0}, {}, ""},
  };
  testsupport::RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto port = testing::ServeOnLoopback(ex, testing::NewSocks5(ex));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = co_await Connect(port);
      std::string bytes(c.greeting.begin(), c.greeting.end());
      bytes.append(c.request.begin(), c.request.end());
      // Greeting and request go out in one write without waiting for the method choice, so the
      // server must keep request bytes that arrive along with the greeting.
      co_await testing::Write(client, bytes);
      // Reads to the end of the stream, so the comparison also catches extra bytes, and a case
      // completes only once the server closes.
      auto all = co_await ReadAll(client);
      EXPECT_EQ(all, c.want);
    }
  });
}

TEST(Socks5Server, ConnectsByEveryAddressType) {
  struct Case {
    std::string_view name;
    const char* listenOn;
    std::vector<std::uint8_t> address;  // ATYP and address
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", {1, 127, 0, 0, 1}},
      {"IPv6", "::1", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"domain name", "127.0.0.1", {3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}},
  };
  testsupport::RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto port = testing::ServeOnLoopback(ex, testing::NewSocks5(ex));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      tcp::acceptor target(ex);
      boost::system::error_code ec;
      const tcp::endpoint where(asio::ip::make_address(c.listenOn), 0);
      // Each step reports through ec instead of throwing, so a machine without IPv6 skips that
      // case and still runs the others. Port 0 lets the system choose a free port.
      target.open(where.protocol(), ec);
      if (!ec) target.bind(where, ec);
      if (!ec) target.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        std::cout << "skipping " << c.name << ": cannot listen on " << c.listenOn << "\n";
        continue;
      }
      const auto targetPort = target.local_endpoint().port();
      auto client = co_await Connect(port);
      // The first 5, 1, 0 is the greeting; the second is the request's version, CONNECT and the
      // reserved byte. Address type, address and port follow.
      std::string request{5, 1, 0, 5, 1, 0};
      request.append(c.address.begin(), c.address.end());
      // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
      request.push_back(static_cast<char>(targetPort >> 8));
      request.push_back(static_cast<char>(targetPort & 0xFF));
      co_await testing::Write(client, request);
      auto server = co_await target.async_accept(asio::use_awaitable);
      // Two bytes of method choice, then the reply's version, code, reserved byte and address
      // type. The type is left out of the comparison below because it depends on the case.
      auto head = co_await testing::ReadExactly(client, 2 + 4);
      EXPECT_EQ(head.substr(0, 5), std::string("\x05\x00\x05\x00\x00", 5));
      // After a short read there is no head[5] to tell the address length.
      if (head.size() != 6) continue;
      // The bound address: of the family the server reached the target by.
      const std::size_t addressSize = head[5] == 4 ? 16 : 4;
      // Takes exactly the address and the two port bytes, 6 for IPv4 or 18 for IPv6, so that the
      // next read starts at the tunnel's first byte.
      auto rest = co_await testing::ReadExactly(client, addressSize + 2);
      EXPECT_EQ(rest.size(), addressSize + 2);
      co_await testing::Write(server, "hi");
      auto hi = co_await testing::ReadExactly(client, 2);
      EXPECT_EQ(hi, "hi");
    }
  });
}

TEST(Socks5Server, FailedConnectIsAnsweredAndLogged) {
  std::vector<std::string> lines;
  auto writer = [&](std::string_view line) { lines.emplace_back(line); };  // the test's one thread
  testsupport::RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto refusing = testing::RefusingPort(ex);
    const auto refusedPort = refusing.local_endpoint().port();
    const auto port = testing::ServeOnLoopback(ex, testing::NewSocks5(ex, writer));
    auto client = co_await Connect(port);
    auto code = co_await testing::Socks5Connect(client, refusedPort);
    EXPECT_EQ(code, 5);  // connection refused
    // Nothing may follow the failure reply, and the server must close the connection.
    auto rest = co_await ReadAll(client);
    EXPECT_EQ(rest, "");
  });
  ASSERT_EQ(lines.size(), 1u);
#if GTEST_USES_SIMPLE_RE
  // gtest's own small regular expressions (Windows): no brackets or counts.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(^\d\d\d\d/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                R"(Failed to connect to 127\.0\.0\.1:\d+: .+
$)"));
#else
  // The raw string runs over a line break, so the pattern requires the line feed at the end. The
  // reason after the port is left open, as its wording differs between systems.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                                R"(Failed to connect to 127\.0\.0\.1:[0-9]+: .+
$)"));
#endif
}

// A client's name goes into our log line: it may neither start a line of its own nor colour
// the console; and a failure for want of descriptors says so, and the server then recovers.
TEST(Socks5Server, LogLinesShowTheClientsNameEscapedAndTheRealReason) {
  std::vector<std::string> lines;
  auto writer = [&](std::string_view line) { lines.emplace_back(line); };  // the test's one thread
  testsupport::RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto port = testing::ServeOnLoopback(ex, testing::NewSocks5(ex, writer));
    auto refusing = testing::RefusingPort(ex);
    const auto refusedPort = refusing.local_endpoint().port();
    // CR LF, a complete log prefix and a terminal colour sequence: written raw, this would show as
    // a second, coloured log line.
    const std::string forged = "x\r\n2026/01/01 00:00:00 FORGED LINE \x1b[31m";
    // Builds a CONNECT by domain name (type 3). The length takes one byte, so a name can have at
    // most 255 bytes.
    auto request = [&](const std::string& name, std::uint16_t p) {
      std::string r{5, 1, 0, 3, static_cast<char>(name.size())};
      r += name;
      r.push_back(static_cast<char>(p >> 8));
      r.push_back(static_cast<char>(p & 0xFF));
      return r;
    };
    const std::vector<std::uint8_t> hello{5, 1, 0};
    auto client = co_await Connect(port);
    auto chosen = co_await testing::Write(client, hello, 2);
    EXPECT_EQ(chosen, std::string("\x05\x00", 2));
    co_await testing::Write(client, request(forged, refusedPort));
    auto answered = co_await ReadAll(client);
    EXPECT_EQ(answered.substr(0, 2), std::string("\x05\x04", 2));  // no such host

    // Out of descriptors: the server's connect fails for that reason, and says so.
    auto fresh = co_await Connect(port);
    // The greeting is finished before descriptors run out, so afterwards only the server's
    // outgoing connection needs a new one.
    auto greeted = co_await testing::Write(fresh, hello, 2);  // the server holds the connection now
    EXPECT_EQ(greeted, std::string("\x05\x00", 2));
    {
      testsupport::DescriptorLimit exhausted;
      // Where the limit cannot be reached the coroutine ends here with one line logged, which the
      // size check after RunTest turns into a skip.
      if (!exhausted.Exhausted()) co_return;
      co_await testing::Write(fresh, request("127.0.0.1", refusedPort));
      auto failed = co_await ReadAll(fresh);
      // Code 1, general failure: the shortage is local and must not be reported as a refusal (5)
      // or an unreachable host (4).
      EXPECT_EQ(failed.substr(0, 2), std::string("\x05\x01", 2));
    }
    // Descriptors free again: served as before.
    auto after = co_await Connect(port);
    auto code = co_await testing::Socks5Connect(after, refusedPort);
    EXPECT_EQ(code, 5);
  });
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].find_first_of("\r\x1b"), std::string::npos) << lines[0];
  // The first line feed is also the last character, so the entry is exactly one line.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
  // The control characters appear as visible text such as \x1b, and the colon that ends the match
  // separates the name from the port.
  EXPECT_NE(lines[0].find("x\\r\\n2026/01/01 00:00:00 FORGED LINE \\x1b[31m:"), std::string::npos)
      << lines[0];
  if (lines.size() == 1) GTEST_SKIP() << "no descriptor limit to exhaust here";
  // One line per failed connect, in order: the unknown name, the missing descriptor, the refused
  // port.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with(": Too many open files\n")) << lines[1];
}

TEST(Socks5Server, LogLinePrefixIsLocalDateAndTime) {
  if (testsupport::RunningUnderWine())
    GTEST_SKIP() << "wine's C runtime applies no daylight saving to TZ=CET-1CEST";
  const char* old = std::getenv("TZ");
  // Copied before TZ changes, because the pointer from getenv may not survive that. Later on, old
  // only tells whether TZ was set.
  const std::string saved = old ? old : "";
#if defined(_WIN32)
  // The Windows C runtime knows no zone database; its daylight saving (US rules) holds in June.
  testsupport::SetEnvironment("TZ", "CET-1CEST");
#else
  testsupport::SetEnvironment("TZ", "Europe/Berlin");  // CEST in June: UTC+2
#endif
  ::tzset();
  const auto got = LogLinePrefix(1622542500);  // 2021-06-01 10:15:00 UTC
  testsupport::SetEnvironment("TZ", old ? saved : "");
  ::tzset();
  EXPECT_EQ(got, "2021/06/01 12:15:00 ");
}

}  // namespace
}  // namespace bridge::proxy
