/*
 * Exercises proxy URL parsing, address splitting and dialling over loopback: direct, through
 * SOCKS5 and under TLS. The DialTest fixture owns one io_context that carries both the client and
 * the in-process servers, and RunFor drives it with a five-second limit. SOCKS5 is checked against
 * a real microsocks process for authentication and against ScriptedSocks for the exact bytes and
 * reply codes. The echo server's count of accepted connections shows whether traffic reached the
 * target. DialTlsTest adds the test CA and checks the handshake that the first Read or Write
 * starts.
 */
#include "conn/dial.hpp"
#include "conn/socks5_client.hpp"
#include "support/conn_doubles.hpp"
#include "support/loopback.hpp"
#include "support/run_program.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// microsocks is a POSIX program: the Windows build skips the tests that start it.
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <thread>
#include <vector>

#if !defined(_WIN32)
// POSIX leaves this declaration to the program. The spawned proxy gets our environment through it.
extern char** environ;
#endif

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::EchoServer;
using testsupport::RunFor;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

#if !defined(_WIN32)
// Binding to port 0 lets the kernel choose; the acceptor closes on return, which frees the port
// for the proxy to take.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A blocking connect, quick on loopback: it is refused at once when nobody listens. A connection
// that succeeds is closed unused, so the proxy sees a client come and go.
bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

// A microsocks process on 127.0.0.1, ended when this goes away. Its port is one that was free
// a moment before; when someone else took it meanwhile, microsocks exits and we start it again
// on another.
class MicroSocks {
 public:
  // Tries up to five ports. A failed spawn ends the attempts, since another port would not help;
  // Ready() then stays false and the test has to check it.
  explicit MicroSocks(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      // A child that neither listened nor exited in its two seconds is still running, and the next
      // spawn overwrites pid_, so it is ended first.
      stop();
      port_ = freePort();
      if (!spawn(extra)) return;
      ready_ = waitUntilListening();
    }
  }
  ~MicroSocks() { stop(); }
  // Whether the proxy accepts connections.
  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }

 private:
  bool spawn(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers reach into the strings of args, which must not change or go away before the
    // spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its per-connection chatter would bury the test output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns its error instead of setting errno, and pid_ is unspecified after a
    // failure, hence the reset. A program that is not found may also show up as a child that exits
    // at once, which waitUntilListening notices.
    if (posix_spawnp(&pid_, "microsocks", &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    return pid_ > 0;
  }
  // Until it accepts connections (true) or exits, which it does when the port is taken; at
  // most two seconds.
  bool waitUntilListening() {
    for (int i = 0; i < 200; ++i) {
      if (connects(port_)) return true;
      // With WNOHANG this gives 0 while the child runs and its pid once it has exited. That call
      // also reaps it, so pid_ must be cleared: the number may be reused, and stop() would signal
      // a stranger.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits for the child to exit after the signal, so no zombie stays behind. Calling it again does
  // nothing, because pid_ is -1 by then.
  void stop() {
    // The test matters beyond saving a call: kill with pid -1 would signal every process this user
    // may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  std::uint16_t port_ = 0;
  // Greater than 0 only while there is a child that still has to be reaped.
  pid_t pid_ = -1;
  bool ready_ = false;
};
#endif  // !_WIN32

// An empty wantError means the URL must be accepted. In the escaped case "pa%3As%40s" has to come
// out as "pa:s@s", which shows that decoding happens after the URL is split at its own ':' and
// '@'.
TEST(Socks5DialerTest, ProxyUrls) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string wantError;
    std::string wantAddress;
    bool wantAuth;
    std::string wantUser, wantPassword;
  };
  const Case cases[] = {
      {"no port means 1080", "socks5://127.0.0.1", "", "127.0.0.1:1080", false, "", ""},
      {"socks5h with port", "socks5h://proxy.example:9050", "", "proxy.example:9050", false, "", ""},
      {"scheme in capitals", "SOCKS5://proxy.example:1", "", "proxy.example:1", false, "", ""},
      {"IPv6 host", "socks5://[::1]:1081", "", "[::1]:1081", false, "", ""},
      {"IPv6 host without port", "socks5://[::1]", "", "[::1]:1080", false, "", ""},
      {"user and escaped password", "socks5://alice:pa%3As%40s@h:2", "", "h:2", true, "alice", "pa:s@s"},
      {"user without password", "socks5://alice@h", "", "h:1080", true, "alice", ""},
      {"http", "http://proxy.example:3128", "proxy: unknown scheme: http", "", false, "", ""},
      {"https", "https://proxy.example", "proxy: unknown scheme: https", "", false, "", ""},
      {"socks4", "socks4://proxy.example", "proxy: unknown scheme: socks4", "", false, "", ""},
      {"no scheme", "proxy.example:1080", "proxy: unknown scheme: proxy.example", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewSocks5Dialer(c.url);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->ProxyAddress(), c.wantAddress);
    // ASSERT, because the lines below dereference Auth. A user without a password still counts as
    // credentials, with an empty password.
    ASSERT_EQ(d->Auth.has_value(), c.wantAuth);
    if (c.wantAuth) {
      EXPECT_EQ(d->Auth->User, c.wantUser);
      EXPECT_EQ(d->Auth->Password, c.wantPassword);
    }
  }
}

TEST(SplitHostPortTest, Addresses) {
  struct Case {
    std::string address, wantHost;
    std::uint16_t wantPort;
    bool ok;
  };
  // Covers both ends of the port range: 0 is accepted and 65536, one past the top, is refused. The
  // last four of the refused addresses lack a usable port or a clear split, as in "::1:80", which
  // needs brackets.
  const Case cases[] = {
      {"bridge.example:443", "bridge.example", 443, true},
      {"[::1]:8080", "::1", 8080, true},
      {"127.0.0.1:0", "127.0.0.1", 0, true},
      {"bridge.example", "", 0, false},
      {"::1:80", "", 0, false},
      {"h:65536", "", 0, false},
      {"h:", "", 0, false},
      {"[::1]80", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = SplitHostPort(c.address);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Host, c.wantHost);
      EXPECT_EQ(got->Port, c.wantPort);
    }
  }
}

class DialTest : public ::testing::Test {
 protected:
  // RunFor gives no value when the five seconds run out; that becomes an ordinary error, so the
  // tests handle a single kind of failure.
  util::Result<std::shared_ptr<LoggedConn>> dial(std::string address, std::optional<TlsConfig> tls,
                                                 std::string proxy) {
    auto r = RunFor(io_, Dial(io_.get_executor(), address, "ctl", std::move(tls), proxy), 5s);
    if (!r) return util::Error{"timed out"};
    return *r;
  }
  // Gives an empty string when the message came back, else a text that says what went wrong, so a
  // failed comparison prints the reason.
  std::string echo(const std::shared_ptr<LoggedConn>& c, std::string msg) {
    return RunFor(io_, testing::EchoThrough(c, msg), 5s).value_or("timed out");
  }
  // How many connections the echo server accepted before this call's own probe, which it
  // accepts after everything already on its way (accepts are served in arrival order): a
  // connection that was attempted earlier is counted, whatever its timing.
  int acceptedBeforeProbe() {
    auto probe = dial(echo_.Address(), std::nullopt, "");
    EXPECT_TRUE(probe) << probe.error().Text();
    // -1 equals no count a test expects, so the caller's comparison fails as well.
    if (!probe) return -1;
    EXPECT_EQ(echo(*probe, "probe"), "");  // echoed, so accepted
    (*probe)->Close();
    // The probe itself is taken off again: with one earlier connection the server has accepted 2,
    // and this gives 1.
    return echo_.Accepted() - 1;
  }

  // Must stay above echo_, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  EchoServer echo_{io_};
};

// The error has to carry both the readable text, with address and failed step, and the original
// code, which callers can compare.
TEST_F(DialTest, DirectRefusedConnectionFails) {
  testsupport::RefusingPort refusing(io_);
  const std::uint16_t port = refusing.Port();
  auto got = dial(refusing.Address(), std::nullopt, "");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: "));
  EXPECT_EQ(got.error().Code(), asio::error::connection_refused);
}

TEST_F(DialTest, UnknownProxySchemeFailsBeforeAnyTraffic) {
  // The "proxy" is the echo server: any connection attempt would show in its count.
  auto got = dial(echo_.Address(), std::nullopt, "http://" + echo_.Address());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "proxy: unknown scheme: http");
  // The fixture is new for each test, so the count starts from 0 here.
  EXPECT_EQ(acceptedBeforeProbe(), 0);
}

TEST_F(DialTest, ThroughMicrosocks) {
  struct Case {
    std::string_view name;
    std::vector<std::string> serverArgs;
    std::string userInfo;   // "" or "user:pass@"
    std::string wantError;  // a part of it; "" for success
  };
  const Case cases[] = {
      {"no authentication", {}, "", ""},
      {"user and password", {"-u", "alice", "-P", "s3cret"}, "alice:s3cret@", ""},
      {"wrong password",
       {"-u", "alice", "-P", "s3cret"},
       "alice:nope@",
       "username/password authentication failed"},
      {"credentials missing", {"-u", "alice", "-P", "s3cret"}, "", "no acceptable authentication methods"},
  };
  SKIP_WITHOUT_TOOL("microsocks");
#if !defined(_WIN32)
  // Each case starts a proxy of its own, because microsocks takes its credentials on the command
  // line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MicroSocks proxy(c.serverArgs);
    ASSERT_TRUE(proxy.Ready()) << "microsocks did not start";
    std::string proxyAddr = "127.0.0.1:" + std::to_string(proxy.Port());
    // The echo server lives through all the cases and also counts the probes, so each case
    // compares with the count at its own start.
    int acceptedBefore = echo_.Accepted();
    auto got = dial(echo_.Address(), std::nullopt, "socks5://" + c.userInfo + proxyAddr);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.wantError));
      EXPECT_THAT(got.error().Text(), HasSubstr("socks connect tcp " + proxyAddr + "->" + echo_.Address()));
      // A refused login must not reach the target: apart from the probe, the count has not moved.
      EXPECT_EQ(acceptedBeforeProbe(), acceptedBefore);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    auto conn = *got;
    EXPECT_EQ(conn->RemoteAddr(), proxyAddr) << "the connection goes to the proxy";
    // The echo has to come before the count below: only a completed round trip proves that the
    // server has accepted the proxy's connection.
    EXPECT_EQ(echo(conn, "through the proxy"), "");
    EXPECT_EQ(echo_.Accepted(), acceptedBefore + 1);
    conn->Close();
  }
#else
  (void)cases;
#endif
}

// Gives exactly n bytes, or an empty vector when the stream ends or fails before that; callers
// tell the two apart by the size.
asio::awaitable<std::vector<std::uint8_t>> readN(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  if (ec) b.clear();
  co_return b;
}

// Takes the bytes by value, so they live in the coroutine's frame until the write is done. A write
// error is dropped.
asio::awaitable<void> writeAll(tcp::socket& s, std::vector<std::uint8_t> b) {
  co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
}

// A SOCKS5 server that records the client's greeting and request, answers CONNECT with a
// chosen reply code and on success echoes.
struct ScriptedSocks {
  // Uses the error_code overloads and records the outcome in bound, so a failed bind becomes a
  // test failure through ASSERT_TRUE and not an exception. The server coroutine starts only on a
  // listening socket.
  explicit ScriptedSocks(asio::io_context& io, std::uint8_t reply) : acceptor(io) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    bound = !ec;
    if (bound) asio::co_spawn(io, serve(acceptor, reply, seen), asio::detached);
  }

  // The raw bytes as they arrived, for comparison with the expected ones. A field stays empty when
  // the client did not get that far.
  struct Seen {
    std::vector<std::uint8_t> greeting;
    std::vector<std::uint8_t> request;
  };

  // Holds what it records by shared_ptr: it may outlive this object by a few completions.
  static asio::awaitable<void> serve(tcp::acceptor& acceptor, std::uint8_t reply,
                                     std::shared_ptr<Seen> seen) {
    // Serves one client and no more, so each test case needs a new object.
    auto [aerr, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aerr) co_return;
    auto& greeting = seen->greeting;
    auto& request = seen->request;
    greeting = co_await readN(s, 2);
    if (greeting.size() != 2) co_return;
    // The second byte of the greeting counts the methods that follow: {5, 2, 0, 2} is read as 5, 2
    // and then two more bytes.
    auto methods = co_await readN(s, greeting[1]);
    greeting.insert(greeting.end(), methods.begin(), methods.end());
    std::vector<std::uint8_t> noAuth{5, 0};  // g++ 12 cannot keep a braced list alive across co_await
    co_await writeAll(s, std::move(noAuth));
    // Four fixed bytes and the first byte of the address, which for a domain name is its length.
    // That is enough to work out how much is still to come.
    request = co_await readN(s, 5);
    if (request.size() != 5) co_return;
    // What is left of the address plus two port bytes: 5 for IPv4, 17 for IPv6, and the length
    // plus 2 for a name. "bridge.example" has 14 characters, so 16 more bytes make a request of
    // 21.
    std::size_t rest = request[3] == 1 ? 3 + 2 : request[3] == 4 ? 15 + 2 : request[4] + 2u;
    auto more = co_await readN(s, rest);
    request.insert(request.end(), more.begin(), more.end());
    // Bound address as a domain name, to exercise that form of the reply.
    std::vector<std::uint8_t> answer{5, reply, 0, 3, 4, 'b', 'n', 'd', 'x', 0x12, 0x34};
    // The name form makes this reply 11 bytes long: 4 is the length of "bndx" and the last two
    // bytes are a port. Bytes the client failed to consume would turn up in front of the echoed
    // data.
    co_await writeAll(s, std::move(answer));
    // After a failure code the coroutine ends, and its socket closes with it.
    if (reply != 0) co_return;
    std::array<char, 256> buf{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    }
  }

  // The endpoint was bound with port 0; this reads back the port the kernel chose.
  std::uint16_t Port() const { return acceptor.local_endpoint().port(); }

  tcp::acceptor acceptor;
  bool bound = false;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Compares the bytes on the wire and the error for each reply code. An empty wantGreeting or
// wantRequest means that part is not compared. The port goes out high byte first: 443 is 0x01,
// 0xbb, as 1 * 256 + 187.
TEST_F(DialTest, Socks5RequestsAndReplies) {
  struct Case {
    std::string_view name;
    std::string target;
    std::string userInfo;
    std::uint8_t reply;
    std::vector<std::uint8_t> wantGreeting;
    std::vector<std::uint8_t> wantRequest;
    std::string wantError;
  };
  const Case cases[] = {
      {"domain name target",
       "bridge.example:443",
       "",
       0,
       {5, 1, 0},
       {5, 1, 0, 3, 14, 'b', 'r', 'i', 'd', 'g', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x01, 0xbb},
       ""},
      {"IPv4 target", "10.1.2.3:80", "", 0, {5, 1, 0}, {5, 1, 0, 1, 10, 1, 2, 3, 0, 80}, ""},
      {"IPv6 target",
       "[::1]:80",
       "",
       0,
       {5, 1, 0},
       {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
       ""},
      // The server may pick no-auth even when user/password is offered.
      {"credentials offer both methods", "h.example:1", "u:p@", 0, {5, 2, 0, 2}, {}, ""},
      // Credentials the proxy never asks for are never checked.
      {"empty user, no authentication picked", "h.example:1", ":p@", 0, {5, 2, 0, 2}, {}, ""},
      {"general failure", "h.example:1", "", 1, {}, {}, "general SOCKS server failure"},
      {"not allowed", "h.example:1", "", 2, {}, {}, "connection not allowed by ruleset"},
      {"host unreachable", "h.example:1", "", 4, {}, {}, "host unreachable"},
      {"refused", "h.example:1", "", 5, {}, {}, "connection refused"},
      {"unassigned code", "h.example:1", "", 42, {}, {}, "unknown code: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks proxy(io_, c.reply);
    ASSERT_TRUE(proxy.bound);
    auto got =
        dial(c.target, std::nullopt, "socks5h://" + c.userInfo + "127.0.0.1:" + std::to_string(proxy.Port()));
    // Safe to read without a lock, since the server coroutine runs on io_ and only moves while
    // dial drives it.
    if (!c.wantGreeting.empty()) {
      EXPECT_EQ(proxy.seen->greeting, c.wantGreeting);
    }
    if (!c.wantRequest.empty()) {
      EXPECT_EQ(proxy.seen->request, c.wantRequest);
    }
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.wantError));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Also proves that the whole reply was consumed: a leftover byte of the bound address would be
    // read as the start of the echo.
    EXPECT_EQ(echo(*got, "after the bound address"), "");
    (*got)->Close();
  }
}

TEST_F(DialTest, ProxyWithoutPortIsDialledOn1080) {
  // Nothing is bound for this: whatever is or is not at 127.0.0.1:1080 on this machine, the
  // attempt goes there and says so.
  auto got = dial("bridge.example:443", std::nullopt, "socks5://127.0.0.1");
  // A SOCKS proxy that really listens on this machine may let the dial succeed; then the peer
  // address is the evidence.
  if (got) {
    EXPECT_EQ((*got)->RemoteAddr(), "127.0.0.1:1080");
    (*got)->Close();
    return;
  }
  // Refused when nothing listens there; a SOCKS failure when something else does.
  EXPECT_THAT(got.error().Text(),
              ::testing::AnyOf(HasSubstr("dial tcp 127.0.0.1:1080: "),
                               HasSubstr("socks connect tcp 127.0.0.1:1080->bridge.example:443")));
}

class DialTlsTest : public DialTest {
 protected:
  // Runs once, before the first test of the suite, so the CA is in place before any of them calls
  // NewTlsConfig.
  static void SetUpTestSuite() { testsupport::InstallTestCa(); }
};

// The host is both dialled and checked against the certificate, so an address and a name give
// different mismatch texts. readFirst chooses which operation starts the handshake, as a refusal
// must surface through either.
TEST_F(DialTlsTest, CertificateChecks) {
  struct Case {
    std::string_view name;
    testsupport::ServerCert cert;
    std::string host;
    bool readFirst;
    std::string wantError;  // a part of it; "" for a working echo
  };
  const Case cases[] = {
      {"good certificate, IP address", testsupport::ServerCert::Good, "127.0.0.1", false, ""},
      {"good certificate, host name", testsupport::ServerCert::Good, "localhost", true, ""},
      {"wrong host, write first", testsupport::ServerCert::WrongHost, "127.0.0.1", false,
       "IP address mismatch"},
      {"wrong host name, read first", testsupport::ServerCert::WrongHost, "localhost", true,
       "hostname mismatch"},
      {"untrusted CA", testsupport::ServerCert::Untrusted, "localhost", false, "unable to get local issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer server(io_, testsupport::ServerContext(c.cert));
    auto tls = NewTlsConfig();
    ASSERT_TRUE(tls) << tls.error().Text();
    auto got = dial(c.host + ":" + std::to_string(server.Port()), *tls, "");
    ASSERT_TRUE(got) << "Dial itself does not handshake: " << got.error().Text();
    auto conn = *got;
    if (c.wantError.empty()) {
      EXPECT_EQ(echo(conn, "over TLS"), "");
      conn->Close();
      continue;
    }
    // The lambda captures nothing and gets its values as parameters, which the coroutine copies
    // into its frame. Captures would stay in the lambda object and be lost if that went away
    // first.
    auto firstOp = RunFor(
        io_,
        [](std::shared_ptr<LoggedConn> conn,
           bool readFirst) -> asio::awaitable<std::pair<util::Error, util::Error>> {
          std::array<char, 4> buf{'d', 'a', 't', 'a'};
          util::Result<std::size_t> first = util::Error{"not run"};
          if (readFirst) {
            first = co_await conn->Read(asio::buffer(buf));
          } else {
            first = co_await conn->Write(asio::buffer(buf));
          }
          // A Write in both variants, so with readFirst it shows that a handshake which failed
          // under a Read fails later writes too.
          auto second = co_await conn->Write(asio::buffer(buf));
          // An operation that succeeds becomes an empty error, whose text cannot contain the
          // expected part, so a wrongly accepted certificate fails the test.
          co_return std::pair{first ? util::Error{} : first.error(), second ? util::Error{} : second.error()};
        }(conn, c.readFirst),
        5s);
    ASSERT_TRUE(firstOp);
    EXPECT_THAT(firstOp->first.Text(), HasSubstr(c.wantError));
    EXPECT_EQ(firstOp->second, firstOp->first) << "the handshake failure sticks";
    conn->Close();
  }
}

// The Read has nothing to return until the server echoes the written byte, so the test passes only
// if the Write gets through while the Read is pending.
TEST_F(DialTlsTest, ReadAndWriteStartedTogetherShareOneHandshake) {
  using namespace asio::experimental::awaitable_operators;
  EchoServer server(io_, testsupport::ServerContext(testsupport::ServerCert::Good));
  auto tls = NewTlsConfig();
  ASSERT_TRUE(tls);
  auto got = dial(server.Address(), *tls, "");
  ASSERT_TRUE(got) << got.error().Text();
  auto conn = *got;
  auto reader = [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::string> {
    std::array<char, 16> buf{};
    auto r = co_await c->Read(asio::buffer(buf));  // starts the handshake
    // Failures come back as text with a prefix and are not thrown: an exception in one half would
    // make && cancel the other and hide its result.
    co_return r ? std::string(buf.data(), *r) : "read: " + r.error().Text();
  };
  auto writer = [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::string> {
    std::string msg = "x";
    auto w = co_await c->Write(asio::buffer(msg));  // waits for that handshake
    co_return w ? "" : "write: " + w.error().Text();
  };
  auto both = RunFor(io_, reader(conn) && writer(conn), 5s);
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<0>(*both), "x");
  EXPECT_EQ(std::get<1>(*both), "");
}

TEST_F(DialTlsTest, DeadlineAndCloseCutAHandshakeThePeerNeverAnswers) {
  // Accepts and then stays silent, so the client's handshake waits for a ServerHello.
  tcp::acceptor silent(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Keeps the accepted sockets open. If they closed, the client would see the end of the stream,
  // and the handshake would fail for that reason instead of the deadline or the Close.
  std::vector<tcp::socket> held;
  // The lambda itself is handed over, not the awaitable it returns, so co_spawn keeps it and its
  // captures for as long as the coroutine runs.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          held.push_back(std::move(s));
        }
      },
      asio::detached);
  auto tls = NewTlsConfig();
  ASSERT_TRUE(tls);
  std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  // Succeeds although the peer never speaks TLS, because the handshake waits for the first
  // operation. The deadline is therefore set before the Read that starts it.
  auto timed = dial(address, *tls, "");
  ASSERT_TRUE(timed) << timed.error().Text();
  (*timed)->SetDeadline(std::chrono::system_clock::now() + 100ms);
  // The 100 ms deadline lies far below RunFor's five seconds, so an empty result here means the
  // deadline did not cut the handshake.
  auto timedOut = RunFor(
      io_,
      [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<util::Error> {
        std::array<char, 4> buf{};
        auto r = co_await c->Read(asio::buffer(buf));
        co_return r ? util::Error{"read returned data"} : r.error();
      }(*timed),
      5s);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->Text(), "i/o timeout");

  using namespace asio::experimental::awaitable_operators;
  auto closed = dial(address, *tls, "");
  ASSERT_TRUE(closed) << closed.error().Text();
  // The 50 ms give the Write time to start and block in the handshake, so Close has to wake an
  // operation that is already waiting.
  auto closeLater = [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    c->Close();
  };
  auto write = [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<util::Error> {
    std::array<char, 4> buf{'d', 'a', 't', 'a'};
    auto w = co_await c->Write(asio::buffer(buf));
    co_return w ? util::Error{"write succeeded"} : w.error();
  };
  // The left operand starts first, so the Write is under way before the timer is set. closeLater
  // returns nothing, which leaves the Write's error as the only result.
  auto cut = RunFor(io_, write(*closed) && closeLater(*closed), 5s);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Text(), "use of closed network connection");
  silent.close();
}

}  // namespace
}  // namespace bridge::conn
