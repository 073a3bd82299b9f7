/*
 * Tests the address parser on its own and the listener over real loopback connections. The fixture
 * runs the listener's loop in a second thread while the test thread changes the shared Stats and
 * scrapes the pages, so each check goes through socket, request parsing and page building. The
 * last test passes a full metrics page to promtool where that is installed.
 */
#include "health/listener.hpp"

#include "support/child_process.hpp"
#include "support/http_get.hpp"
#include "support/toolkit.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace bridge::health {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ParseListenAddress, Forms) {
  struct Case {
    std::string_view value;
    std::string want;  // "address:port", or empty for an error
  };
  // The rows cover the default host, IPv6 brackets, both ends of the port range and the ways a
  // host or port can be missing or malformed. The IPv6 result has no brackets because address and
  // port are simply joined.
  const Case cases[] = {
      {"9464", "127.0.0.1:9464"},
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"localhost:80", "127.0.0.1:80"},
      {"[::1]:9464", "::1:9464"},
      {"", ""},
      {"0", "127.0.0.1:0"},
      {"65536", ""},
      {"94x", ""},
      {"127.0.0.1:", ""},
      {"example.com:9464", ""},
      {":9464", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseListenAddress(c.value);
    EXPECT_EQ(got ? got->address().to_string() + ":" + std::to_string(got->port()) : "", c.want);
    if (!got) {
      // The error has to quote the rejected value, so that a user can see which setting is meant.
      EXPECT_NE(got.error().Text().find(std::string(c.value)), std::string::npos) << got.error().Text();
    }
  }
}

// The listener on its own loop, as in the program; the test thread scrapes it.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the requests
    // then use the port read back from LocalEndpoint.
    auto started = Listener::Start(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, stats_,
                                   {std::chrono::seconds(20), {"4.0", "0123abc"}});
    ASSERT_TRUE(started) << started.error().Text();
    listener_ = *started;
    at_ = listener_->LocalEndpoint();
    // Started last: the accept loop is already queued on io_ but runs only from here, so
    // LocalEndpoint was read with no other thread using the acceptor.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Posted so that the acceptor is closed on the loop's thread rather than beside a pending
    // accept. The checks on listener_ and thread_ cover a SetUp that failed before setting them.
    if (listener_) asio::post(io_, [l = listener_] { l->Close(); });
    io_.stop();
    // The thread must be joined before the members it uses are destroyed; destroying a joinable
    // std::thread ends the process.
    if (thread_.joinable()) thread_.join();
  }
  testsupport::HttpAnswer get(const std::string& target) {
    auto got = testsupport::HttpGet(at_, target);
    EXPECT_TRUE(got) << target << ": " << got.error().Text();
    return got ? *got : testsupport::HttpAnswer{};
  }

  // Declared before io_ and so destroyed after it: tasks still held by io_ keep references to
  // these stats.
  Stats stats_;
  asio::io_context io_;
  std::shared_ptr<Listener> listener_;
  asio::ip::tcp::endpoint at_;
  std::thread thread_;
};

TEST_F(ListenerTest, Paths) {
  EXPECT_EQ(get("/healthz").Status, 200);
  auto ready = get("/readyz");
  EXPECT_EQ(ready.Status, 503);
  // No bridge has reported yet, which reads as connecting.
  EXPECT_EQ(ready.Body, "connecting\n");
  stats_.BridgeEstablished(0);
  ready = get("/readyz");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "established\n");
  stats_.BridgeWaiting(0, 30s);
  // A little of the 30 s has passed by now, but the remainder is rounded up and still shows as 30.
  EXPECT_EQ(get("/readyz").Body, "waiting 30 s before reconnecting\n");
  EXPECT_EQ(get("/nope").Status, 404);
  const auto metrics = get("/metrics");
  EXPECT_EQ(metrics.Status, 200);
  EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.Body.find("bridge_client_bridges_established_total 1\n"), std::string::npos);
}

TEST_F(ListenerTest, AddressInUseIsAnError) {
  // at_ holds the port the fixture's listener is bound to, so this bind must fail.
  auto second = Listener::Start(io_.get_executor(), at_, stats_, {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("cannot listen on 127.0.0.1:" + std::to_string(at_.port())),
            std::string::npos)
      << second.error().Text();
}

#if !defined(_WIN32)
// The page as a real scraper's own checker sees it, with every family holding samples.
TEST_F(ListenerTest, PromtoolAcceptsThePage) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  stats_.BridgeEstablished(0);
  stats_.PingSent(0);
  stats_.PongReceived(0);
  // A nonzero expiry is needed here, as 0 leaves the expiry family without a sample.
  stats_.TokenExpiresAt(0, 4102444800);
  stats_.TunnelOpened(ProxyKind::Http);
  stats_.ConnectionBytes()->ToCloud += 5;
  const auto page = get("/metrics");
  const auto dir = testsupport::MakeTempDir("metrics");
  const auto file = dir / "page.txt";
  // The temporary stream closes at the end of this statement, so the page is fully written before
  // the shell opens it.
  std::ofstream(file) << page.Body;
  testsupport::ChildProcess check("/bin/sh",
                                  {"-c", "/usr/bin/promtool check metrics < " + file.string() + " 2>&1"});
  // Waits before the directory is removed, because the child reads the page from it.
  auto exit = check.WaitForExit(30s);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(exit) << "promtool did not finish";
  EXPECT_EQ(exit->Status, 0) << check.Out() << "\n" << page.Body;
  EXPECT_EQ(check.Out(), "") << "promtool's lint found: " << check.Out();
}
#endif

}  // namespace
}  // namespace bridge::health
