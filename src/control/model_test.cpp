/*
 * Checks what newClientModel builds from a configuration and how the result behaves: first values,
 * log lines, connection slots, back-off and TLS verification. Tests that need a model make a
 * Fixture, which supplies the io_context, queue and registry the model is built on. Coroutines are
 * driven on that io_context by RunFor with a time limit, or by poll where a coroutine is meant to
 * stay suspended. Table tests that build models use a new Fixture for each row, so state and
 * captured logs do not carry over.
 */
#include "control/model.hpp"

#include "conn/dial.hpp"
#include "support/client_fixture.hpp"
#include "support/loopback.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::RunFor;

// Makes a new object on each call, so a test can change its copy before building a model without
// affecting others.
std::shared_ptr<Configuration> sampleConfig() {
  auto c = std::make_shared<Configuration>();
  c->ServerAddress = "bridge.example:443";
  c->ServerEndpointIndex = 1;
  c->TamsorinAccessInfo.AuthToken = "api-secret";
  c->TamsorinAccessInfo.ApiEndpoint = "https://api.example";
  c->BridgeName = "office";
  c->OrganizationId = 7;
  c->UserId = 42;
  c->ProxyType = "HTTP";
  c->MaxConnectionRetryTime = 5min;
  c->MaxBridgeConnections = -1;
  c->MaximumFailedPongCount = 4;
  c->MaximumNumberOfHTTP2ParallelStreams = 250;
  return c;
}

// The member order matters: the log capture must exist before a model is built, and the queue
// needs the executor of `io`, which must also outlive it.
struct Fixture {
  CapturedLog logs;  // keeps the model's start-up lines off the console
  asio::io_context io;
  std::shared_ptr<EventsQueue> queue = std::make_shared<EventsQueue>(io.get_executor());
  std::shared_ptr<EventsRegistry> registry = std::make_shared<EventsRegistry>(2, log::BridgeLogger());

  // Models made from the same fixture share its queue and registry.
  std::shared_ptr<Model> model(std::shared_ptr<Configuration> c) {
    return newClientModel(io.get_executor(), std::move(c), queue, registry);
  }
};

TEST(Configuration, PrintedFormMasksTheSecrets) {
  // The expected text contains a date, which would otherwise depend on the machine's time zone.
  log::testing::ScopedTz utc("UTC");
  auto c = sampleConfig();
  c->TamsorinAccessInfo.AuthPassword = "hunter2";
  c->TamsorinAccessInfo.AuthTokenValidDate = util::Time::Unix(0);
  const std::string printed = util::Sprintf("%v", c);
  // The runs of spaces are part of the expected text, because an empty value still leaves its
  // separators. Both secrets print as four asterisks although one has 7 characters and the other
  // 10, so the length does not show either.
  EXPECT_EQ(printed,
            "&{bridge.example:443 1  {**** 1970-01-01 00:00:00 +0000 UTC  **** https://api.example} office   "
            "0 7 42   "
            "HTTP   5m0s -1 4 250}");
  EXPECT_EQ(printed.find("api-secret"), std::string::npos);
  EXPECT_EQ(printed.find("hunter2"), std::string::npos);
}

TEST(NewClientModel, AFreshModelCarriesTheConfigurationAndStartsFromScratch) {
  Fixture f;
  auto config = sampleConfig();
  config->ApplicationHttpProxy = "proxy.corp:3128";
  auto m = f.model(config);

  EXPECT_EQ(m->Config(), config);  // shared, not copied
  EXPECT_EQ(m->ServerAddr(), "bridge.example:443");
  EXPECT_EQ(m->ServerEndpointIndex(), 1);
  EXPECT_EQ(m->TamsorinAccessInfo().AuthToken, "api-secret");
  EXPECT_EQ(m->TamsorinAccessInfo().ApiEndpoint, "https://api.example");
  EXPECT_EQ(m->BridgeName(), "office");
  EXPECT_EQ(m->OrganizationId(), 7);
  EXPECT_EQ(m->UserId(), 42);
  EXPECT_EQ(m->MaximumFailedPongCount(), 4);
  // The configured application proxy is returned although no local proxy has been started, as the
  // null servers further down confirm.
  EXPECT_EQ(m->ClientProxyURL(), "proxy.corp:3128");
  EXPECT_EQ(m->GetEventsQueue(), f.queue);
  EXPECT_EQ(m->Registry(), f.registry);

  // 0 is the state before a bridge exists; kBridgeEstablished is 2.
  EXPECT_EQ(m->GetConnStatus(), ConnStatus{0});
  EXPECT_EQ(m->GetUpdateStatus(), UpdateStatus{0});
  EXPECT_EQ(m->Id(), "");
  EXPECT_EQ(m->BridgeUuid(), "");
  EXPECT_EQ(m->GetServerVersion(), "");
  EXPECT_EQ(m->GetBridge().Port, "");
  EXPECT_EQ(m->CurrentConnectionWaitInterval(), 5s);
  EXPECT_EQ(m->CurrentConnectionTotalRetryTime(), 0s);
  EXPECT_EQ(m->getJWTData().Token, "");
  EXPECT_EQ(m->getJWTData().ExpiresAt, 0);
  EXPECT_EQ(m->LastCheckForFailedPong(), 0);
  EXPECT_EQ(m->GetClientVersion(), "4.0");
  EXPECT_EQ(m->GetTunnels()->HttpServer(), nullptr);
  EXPECT_EQ(m->GetTunnels()->SocksServer(), nullptr);
  const HeartbeatPeriods& hb = m->GetHeartbeatPeriods();
  EXPECT_EQ(hb.Ping, 5s);
  EXPECT_EQ(hb.PongCheck, 1s);
  EXPECT_EQ(hb.Token, 5s);
  EXPECT_EQ(hb.PongTolerance, 15s);
  ASSERT_NE(m->TlsSettings().Context, nullptr);
  EXPECT_EQ(m->TlsSettings().ServerName, "");  // the dialled host is checked

  // The whole list is compared, so the order counts, and so does the newline that ends only the
  // second message.
  EXPECT_EQ(f.logs.Messages(log::Level::Info, "client"),
            (std::vector<std::string>{"Setting max connections to -1",
                                      "Setting number of maximum HTTP2 streams for proxy server to 250\n"}));
}

TEST(NewClientModel, LimitsAndOutboundProxyFollowTheConfiguration) {
  struct Case {
    const char* name;
    std::int64_t maxConnections;
    std::string outboundSocks;
    std::int64_t streams;
    std::size_t wantSlots;  // 0: no slots at all
    std::string wantSocksUrl;
    std::uint32_t wantStreams;
  };
  // Both -1 and 0 connections mean that no slots are created. A stream count of 0, in contrast, is
  // passed on as 0.
  const Case cases[] = {
      {"defaults", -1, "", 250, 0, "", 250},
      {"zero connections means no limit", 0, "", 0, 0, "", 0},
      {"limit and proxy", 2, "127.0.0.1:1080", 10, 2, "socks5://127.0.0.1:1080", 10},
      {"named proxy host", 1, "socks.corp:9050", 250, 1, "socks5://socks.corp:9050", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log check below compares all captured messages, so lines left from an earlier row would
    // make it fail.
    Fixture f;
    auto config = sampleConfig();
    config->MaxBridgeConnections = c.maxConnections;
    config->OutboundSocksProxy = c.outboundSocks;
    config->MaximumNumberOfHTTP2ParallelStreams = c.streams;
    auto m = f.model(config);
    // No limit shows as a null pointer, not as a capacity of 0, so the pointer is tested before
    // Capacity() is called.
    if (c.wantSlots == 0) {
      EXPECT_EQ(m->GetTunnels()->ConnectionSlots(), nullptr);
    } else {
      ASSERT_NE(m->GetTunnels()->ConnectionSlots(), nullptr);
      EXPECT_EQ(m->GetTunnels()->ConnectionSlots()->Capacity(), c.wantSlots);
    }
    EXPECT_EQ(m->OutboundSocksProxyUrl(), c.wantSocksUrl);
    EXPECT_EQ(m->Http2Settings().MaxConcurrentStreams, c.wantStreams);
    EXPECT_EQ(
        f.logs.Messages(log::Level::Info, "client"),
        (std::vector<std::string>{
            util::Sprintf("Setting max connections to %d", c.maxConnections),
            util::Sprintf("Setting number of maximum HTTP2 streams for proxy server to %d\n", c.streams)}));
  }
}

TEST(Model, ConnectionSlotsLimitTakesOnlyWhenALimitIsSet) {
  Fixture f;
  auto limited = sampleConfig();
  limited->MaxBridgeConnections = 2;
  auto m = f.model(limited);
  // `a` and `b` keep their slots for as long as they live, which uses up the limit of 2.
  auto a = RunFor(f.io, m->GetTunnels()->takeConnSlot(), 5s);
  auto b = RunFor(f.io, m->GetTunnels()->takeConnSlot(), 5s);
  // Three things are checked for each: RunFor finished in time, the take succeeded, and the slot
  // really holds a place.
  ASSERT_TRUE(a && *a && (*a)->Holds() && b && *b && (*b)->Holds());
  bool third = false;
  // Spawned and not passed to RunFor, since this take is expected to stay suspended until a slot
  // comes back.
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await m->GetTunnels()->takeConnSlot();
        // `s` is local, so its slot is given back when the coroutine ends; only the flag is left
        // to look at.
        third = s && s->Holds();
      },
      [](std::exception_ptr e) {
        // Rethrowing lets an exception from the coroutine come out of poll() and fail the test.
        if (e) std::rethrow_exception(e);
      });
  // poll() runs what is ready and returns without blocking, so a waiting take leaves `third`
  // false.
  f.io.poll();
  EXPECT_FALSE(third);
  *a = util::AsyncSemaphore::Slot{};
  // A stopped io_context would return from poll() without running anything until it is restarted.
  f.io.restart();
  f.io.poll();
  EXPECT_TRUE(third);

  // Without a limit every take succeeds at once and holds nothing.
  auto unlimited = f.model(sampleConfig());
  auto takeMany = [&]() -> asio::awaitable<int> {
    // Keeping every result ensures that a hidden limit below 50 could not be masked by slots being
    // returned.
    std::vector<util::AsyncSemaphore::Slot> held;
    for (int i = 0; i < 50; ++i) {
      auto s = co_await unlimited->GetTunnels()->takeConnSlot();
      // On a failed take, or one that holds a place, the index is returned in place of 50 and
      // shows how far the loop got.
      if (!s || s->Holds()) co_return i;
      held.push_back(std::move(*s));
    }
    co_return 50;
  };
  EXPECT_EQ(RunFor(f.io, takeMany(), 5s), 50);
}

// Entry i holds the values after i + 1 calls. The total adds the wait before it is doubled: 5 + 10
// + 20 = 35 s after three calls. At the sixth, 155 + 160 = 315 s while the wait stops at 300 s;
// the total itself has no upper bound.
TEST(Model, ReconnectBackOffDoublesWithinItsBoundsAndResets) {
  Fixture f;
  auto m = f.model(sampleConfig());
  const std::array<std::chrono::seconds, 8> waits = {10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
  const std::array<std::chrono::seconds, 8> totals = {5s, 15s, 35s, 75s, 155s, 315s, 615s, 915s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    m->IncreaseConnectionWait();
    EXPECT_EQ(m->CurrentConnectionWaitInterval(), waits[i]) << i;
    EXPECT_EQ(m->CurrentConnectionTotalRetryTime(), totals[i]) << i;
  }
  m->ResetConnectionWaitInterval();
  EXPECT_EQ(m->CurrentConnectionWaitInterval(), 5s);
  EXPECT_EQ(m->CurrentConnectionTotalRetryTime(), 0s);
}

TEST(Model, TlsSettingsVerifyTheChainAndTheHostName) {
  testsupport::InstallTestCa();
  struct Case {
    const char* name;
    testsupport::ServerCert cert;
    bool wantOk;
  };
  const Case cases[] = {
      {"trusted, right name", testsupport::ServerCert::Good, true},
      {"trusted, wrong name", testsupport::ServerCert::WrongHost, false},
      {"untrusted chain", testsupport::ServerCert::Untrusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto m = f.model(sampleConfig());
    // The client's settings are the same in every row, so the certificate shown by the server
    // alone decides the outcome.
    testsupport::EchoServer server(f.io, testsupport::ServerContext(c.cert));
    auto roundTrip = [&]() -> asio::awaitable<bool> {
      auto dialled = co_await conn::Dial(server.Address(), "ctl", m->TlsSettings(), "");
      if (!dialled) co_return false;
      auto conn = *dialled;
      // A named string, because asio::buffer only refers to the bytes and they must live until the
      // write is done.
      const std::string ping = "ping";
      auto w = co_await conn->Write(asio::buffer(ping));
      if (!w) co_return false;
      std::array<char, 4> buf{};
      auto r = co_await conn->Read(asio::buffer(buf));
      conn->Close();
      co_return r.operator bool();
    };
    // RunFor yields an empty optional on a timeout, which equals neither true nor false, so a hang
    // fails even the rows that expect a refusal.
    EXPECT_EQ(RunFor(f.io, roundTrip(), 10s), c.wantOk);
  }
}

}  // namespace
}  // namespace bridge::client
