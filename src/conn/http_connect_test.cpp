// Bridge dials through real HTTP proxies (squid, tinyproxy) and the ways a proxy can fail.

#include "conn/dial.hpp"
#include "support/conn_doubles.hpp"
#include "support/http_proxies.hpp"
#include "support/loopback.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ProxyDaemon;
using tcp = asio::ip::tcp;

// The proxy variables of the test process, all unset but those given, for one scope.
class ProxyEnv {
 public:
  // Goes through every variable in the list, both spellings, so a proxy configured on the machine
  // cannot change the outcome. A name missing from set gets the empty string; what SetEnvironment
  // returns is kept for the destructor.
  explicit ProxyEnv(const std::map<std::string, std::string>& set) {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      auto it = set.find(n);
      saved_.emplace_back(n, testsupport::SetEnvironment(n, it == set.end() ? "" : it->second));
    }
  }
  // Puts the saved values back, so the next case or test starts from the same environment.
  ~ProxyEnv() {
    for (const auto& [n, v] : saved_) testsupport::SetEnvironment(n, v);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Runs a TLS echo server on loopback and dials it by a name that a direct lookup does not find, so
// a successful dial shows that a proxy was used. Each test sets the proxy variables with ProxyEnv
// before it calls dial.
class DialBridgeTest : public ::testing::Test {
 protected:
  DialBridgeTest() { testsupport::InstallTestCa(); }

  // A TLS echo server by the name only the proxies resolve.
  std::string bridgeAddress() const {
    return std::string(testsupport::ProxiedHost) + ":" + std::to_string(echo_.Port());
  }

  // Drives io_ until the dial ends or 20 seconds pass. There are two layers of result: an empty r
  // means the time ran out, while *r is the dial's own success or error.
  util::Result<std::shared_ptr<LoggedConn>> dial(const std::string& address) {
    auto tls = NewTlsConfig();
    if (!tls) return tls.error();
    auto r = testsupport::RunFor(io_, DialBridge(address, "remote", *tls, ""), 20s);
    if (!r) return util::Error{"timed out"};
    return *r;
  }

  // Declared before echo_, which is built on it and so must be destroyed first.
  asio::io_context io_;
  testsupport::EchoServer echo_{io_, testsupport::ServerContext()};
};

// For each proxy, checks that the dial goes to the proxy, that TLS works inside the tunnel and
// that the echo server saw one new connection.
TEST_F(DialBridgeTest, ThroughRealProxies) {
  struct Case {
    std::string_view name;
    ProxyDaemon::Kind kind;
    bool credentials;
  };
  const Case cases[] = {
      {"squid, open", ProxyDaemon::Kind::SquidOpen, false},
      {"squid, Basic", ProxyDaemon::Kind::SquidBasic, true},
      {"squid, NTLM", ProxyDaemon::Kind::SquidNtlm, true},
      {"tinyproxy, Basic", ProxyDaemon::Kind::Tinyproxy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the whole test, so the cases after a missing program do not run
    // either.
    if (ProxyDaemon::Program(c.kind).empty())
      GTEST_SKIP() << "squid and tinyproxy: scripts/setup.sh installs them";
    ProxyDaemon proxy(c.kind);
    ASSERT_TRUE(proxy.Ready()) << proxy.Log();
    const std::string url =
        c.credentials ? proxy.Url(testsupport::ProxyUser, testsupport::ProxyPassword) : proxy.Url();
    // The upper-case name here and the lower-case one in the failure test together cover both
    // spellings.
    ProxyEnv env({{"HTTPS_PROXY", url}});
    // The server outlives the cases, so its count is compared with the value before each dial, not
    // with zero.
    const int acceptedBefore = echo_.Accepted();
    auto got = dial(bridgeAddress());
    ASSERT_TRUE(got) << got.error().Text() << "\n" << proxy.Log();
    auto conn = *got;
    // The TCP peer is the proxy even though TLS is spoken with the bridge.
    EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + std::to_string(proxy.Port()))
        << "the connection goes to the proxy";
    tcp::no_delay noDelay;
    conn->GetRawTCPConnection()->get_option(noDelay);
    EXPECT_TRUE(noDelay.value()) << "the tunnelled socket is set up like a direct one";
    // TLS to the bridge's name runs inside the tunnel.
    EXPECT_EQ(testsupport::RunFor(io_, testing::EchoThrough(conn, "through " + std::string(c.name)), 10s)
                  .value_or("timed out"),
              "");
    EXPECT_EQ(echo_.Accepted(), acceptedBefore + 1);
    conn->Close();
  }
}

// One case for each kind of failure openTunnel tells apart, with the texts it builds. No case may
// reach the echo server or show the password in its error.
TEST_F(DialBridgeTest, ProxyFailuresSayWhatWentWrong) {
  if (ProxyDaemon::Program(ProxyDaemon::Kind::SquidBasic).empty())
    GTEST_SKIP() << "squid: scripts/setup.sh installs it";
  ProxyDaemon basic(ProxyDaemon::Kind::SquidBasic);
  ProxyDaemon deny(ProxyDaemon::Kind::SquidDeny);
  ASSERT_TRUE(basic.Ready()) << basic.Log();
  ASSERT_TRUE(deny.Ready()) << deny.Log();
  testsupport::RefusingPort refusing(io_);
  testsupport::ClosingProxy closing(io_);
  // An unusual string, so that finding it in an error can only mean that the password leaked.
  const std::string wrongPassword = "Wr0ng-pa55word";
  const std::string target = "CONNECT " + bridgeAddress();
  // The start of an error text, with the proxy named by host and port only.
  const auto named = [](std::uint16_t port) { return "proxy 127.0.0.1:" + std::to_string(port); };

  struct Case {
    std::string_view name;
    std::string proxyUrl;
    std::string want;  // the error's text starts so
    // Left empty where the start says enough; every text contains the empty string.
    std::string more;  // and holds this
  };
  const Case cases[] = {
      {"unreachable", "http://127.0.0.1:" + std::to_string(refusing.Port()),
       named(refusing.Port()) + " unreachable: ", ""},
      {"refuses the tunnel", deny.Url(),
       named(deny.Port()) + " answered " + target + " with \"HTTP/1.1 403 Forbidden\"", ""},
      {"closes during the handshake", closing.Url(),
       named(closing.Port()) + " failed during " + target + ": ", ""},
      {"no credentials", basic.Url(),
       named(basic.Port()) + " asks for credentials for " + target + " and none were given",
       "(407; it offers Basic)"},
      {"wrong credentials", basic.Url(testsupport::ProxyUser, wrongPassword),
       named(basic.Port()) + " refused the credentials given for " + target, "(407; it offers Basic)"},
  };
  // Each case dials afresh with only its own proxy set; ProxyEnv restores the variables at the end
  // of each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env({{"https_proxy", c.proxyUrl}});
    const int acceptedBefore = echo_.Accepted();
    auto got = dial(bridgeAddress());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.more));
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr(wrongPassword)));
    EXPECT_EQ(echo_.Accepted(), acceptedBefore);
  }
  // Shows that this case failed after the request was sent, not while connecting.
  EXPECT_GE(closing.Heads(), 1) << "the closing proxy read a CONNECT request";
}

// NO_PROXY sends the bridge past a proxy that would have reached it: the direct dial then
// finds no such name, as only the proxy resolves it. Another host named there changes nothing.
TEST_F(DialBridgeTest, NoProxyExcludesTheBridgeHost) {
  if (ProxyDaemon::Program(ProxyDaemon::Kind::SquidOpen).empty())
    GTEST_SKIP() << "squid: scripts/setup.sh installs it";
  ProxyDaemon proxy(ProxyDaemon::Kind::SquidOpen);
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  {
    // The entry with the leading dot covers the bridge's host, so the proxy is passed over.
    ProxyEnv env({{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "other.test, .proxied.test"}});
    auto got = dial(bridgeAddress());
    ASSERT_FALSE(got);
    // The lookup error proves a direct dial: through the proxy, the name would have been resolved
    // there.
    EXPECT_THAT(got.error().Text(), StartsWith("dial tcp: lookup " + std::string(testsupport::ProxiedHost)));
  }
  {
    // The counterpart: same proxy, without the matching entry. Success here shows that the failure
    // above came from that entry and not from the proxy.
    ProxyEnv env({{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "other.test"}});
    auto got = dial(bridgeAddress());
    ASSERT_TRUE(got) << got.error().Text();
    (*got)->Close();
  }
}

}  // namespace
}  // namespace bridge::conn
