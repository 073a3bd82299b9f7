// The polling role's pool of HTTP/2 client connections over bridge connections we hold,
// against our HTTP/2 server (which answers PINGs) and against a peer that never answers.

#include "http2/polling/pool.hpp"

#include "http2/polling/transport.hpp"
#include "support/conn_doubles.hpp"
#include "support/http2_polls.hpp"
#include "support/recording_sink.hpp"
#include "support/scripted_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bridge::http2 {
namespace {

using namespace h2testing;
using log::testing::RecordGlobalLog;

// A bridge connection and what its far end runs: our HTTP/2 server, or a sink that reads
// and drops every byte (so it never acknowledges a PING).
struct Far {
  // The near end, which the tests hand to the pool.
  std::shared_ptr<conn::LoggedConn> Bridge;
  // Null for a silent far end, as is ServerRun.
  std::unique_ptr<Http2Server> Server;
  std::shared_ptr<Task<util::Error>> ServerRun;
  // Set once the sink's read fails, which is how a test learns that the near end was closed.
  // Shared because the sink's coroutine writes it after the Far has been returned. It stays false
  // for a served far end.
  std::shared_ptr<bool> SinkSawEnd = std::make_shared<bool>(false);
};

// Leaves the response untouched; the exchange test still expects status 200 from it.
asio::awaitable<void> Answer(std::shared_ptr<Http2ResponseWriter>, std::shared_ptr<Http2Request>) {
  co_return;
}

// Wraps one end of a connected socket pair as the bridge connection and runs an HTTP/2 server on
// the other. The server sits behind a pointer, so its address holds while Run is going and the Far
// is moved to the caller.
asio::awaitable<Far> ServedBridge(Http2ServerSettings settings = {}, Http2Handler handler = Answer) {
  auto ex = co_await asio::this_coro::executor;
  auto sockets = co_await ConnectedSockets();
  Far f;
  f.Bridge = conn::wrapTCPConn(std::move(sockets.Client), "remote", log::EmptyFields);
  f.Server = std::make_unique<Http2Server>(std::make_shared<conn::TcpStream>(std::move(sockets.Server)),
                                           settings, std::move(handler));
  f.ServerRun = Spawn(ex, f.Server->Run());
  co_return f;
}

// Wraps one end of a socket pair and drains the other in a detached coroutine. Reading without
// replying keeps the connection open and leaves a PING to run into its time limit, which a closed
// socket would not do.
asio::awaitable<Far> SilentBridge() {
  auto ex = co_await asio::this_coro::executor;
  auto sockets = co_await ConnectedSockets();
  Far f;
  f.Bridge = conn::wrapTCPConn(std::move(sockets.Client), "remote", log::EmptyFields);
  auto sink = std::make_shared<tcp::socket>(std::move(sockets.Server));
  asio::co_spawn(
      ex,
      [sink, sawEnd = f.SinkSawEnd]() -> asio::awaitable<void> {
        std::vector<char> buf(4096);
        for (;;) {
          // The error comes back as a value, so the end of the stream leaves the loop and reaches
          // the flag instead of throwing past it.
          auto [ec, n] =
              co_await sink->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        *sawEnd = true;
      },
      asio::detached);
  co_return f;
}

// The pool holds the only lasting reference to this transport, so the two live and end together.
std::shared_ptr<ConnectionPool> MakePool(asio::any_io_executor ex) {
  return NewConnectionPool(ex, std::make_shared<Http2Transport>());
}

TEST(ConnectionPool, AddressesOfIds) {
  EXPECT_EQ(bridgeConnectionIdToAddress("abc"), "abc:443");
  struct Case {
    const char* authority;
    const char* want;
  };
  // An authority without a port gains ":443" and one with a port is kept. In "[::1]" the last
  // colon lies inside the brackets and must not count as a port separator; in "[::1]:80" it
  // follows them and does.
  const Case cases[] = {
      {"abc", "abc:443"},
      {"abc:8443", "abc:8443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:80", "[::1]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestAddress(c.authority), c.want) << c.authority;
}

// Covers a hit, the misses, a refused second registration and a request sent through a transport,
// all against one registered client.
TEST(ConnectionPool, HandsOutTheClientConnectionRegisteredForAnAddress) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = MakePool(ex);
    auto first = co_await ServedBridge();
    auto added = co_await pool->AddConnection(first.Bridge, "abc");
    EXPECT_FALSE(added) << added.Text();
    auto awaited1 = co_await pool->HasConnection("abc");
    EXPECT_TRUE(awaited1);
    auto awaited2 = co_await pool->HasConnection("abd");
    EXPECT_FALSE(awaited2);

    Http2ClientRequest req;
    auto cc = co_await pool->GetClientConn(req, "abc:443");
    CO_ASSERT_TRUE(cc) << ErrText(cc);
    // The key is matched whole: a missing port, another id and another port each miss.
    for (const char* other : {"abc", "abd:443", "abc:80"}) {
      auto miss = co_await pool->GetClientConn(req, other);
      EXPECT_EQ(ErrText(miss), "can not find client connection") << other;
    }

    // A second registration while the first still answers PINGs changes nothing.
    auto second = co_await ServedBridge();
    // The first client answers the ping, so the pool refuses before it builds a client over the
    // second bridge.
    auto again = co_await pool->AddConnection(second.Bridge, "abc");
    EXPECT_EQ(again.Text(), "client already connected");
    auto still = co_await pool->GetClientConn(req, "abc:443");
    EXPECT_TRUE(still && *still == *cc);
    EXPECT_TRUE(second.Bridge->GetRawTCPConnection()->is_open());  // not the pool's to close

    // The transport sends on it.
    auto transport = std::make_shared<Http2Transport>();
    // This second transport only looks clients up. The registered one was built by the pool's own
    // transport, which also reports its end.
    transport->SetConnPool(pool);
    Http2ClientRequest put;
    put.Method = "PUT";
    put.Authority = "abc";
    auto exchange = co_await transport->RoundTrip(put, "[]");
    // The same client pointer proves that "abc" was resolved to "abc:443" and sent over the
    // registered connection, not over a new one.
    EXPECT_TRUE(exchange && exchange->Head.Status == 200 && exchange->ClientConn == *cc);
    put.Authority = "other";
    // Looks up "other:443"; the pool's error must come through RoundTrip unchanged.
    auto lost = co_await transport->RoundTrip(put, "[]");
    EXPECT_EQ(ErrText(lost), "can not find client connection");

    first.Server->Close();
    second.Server->Close();
  });
}

// Registers a peer that never answers, then a working one under the same id, and checks the wait,
// the swap, the closing of the old bridge and the log record.
TEST(ConnectionPool, ADeadClientConnectionIsReplacedAfterHalfASecond) {
  RecordGlobalLog logs;
  // Declared outside the coroutine because the log is checked after RunTest returns.
  std::string newId;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = MakePool(ex);
    auto silent = co_await SilentBridge();
    // A new id is registered without a ping, so the silent peer is accepted here and found out
    // only by the next registration.
    auto added = co_await pool->AddConnection(silent.Bridge, "abc");
    EXPECT_FALSE(added) << added.Text();
    Http2ClientRequest req;
    auto old = co_await pool->GetClientConn(req, "abc:443");
    EXPECT_TRUE(old);

    auto served = co_await ServedBridge();
    newId = served.Bridge->Id();
    const auto start = std::chrono::steady_clock::now();
    auto replaced = co_await pool->AddConnection(served.Bridge, "abc");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(replaced) << replaced.Text();
    // The lower bound shows that the old client was given its full 500 ms; the upper one leaves
    // room for a slow machine.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2s);
    auto now = co_await pool->GetClientConn(req, "abc:443");
    EXPECT_TRUE(now && old && *now != *old);
    std::function<bool()> pred1 = [&] { return *silent.SinkSawEnd; };
    // The sink runs in its own coroutine and may see the close only after AddConnection has
    // returned, hence the wait.
    auto ended = co_await WaitFor(pred1);
    EXPECT_TRUE(ended) << "the old bridge connection was not closed";
    // The new client connection works.
    auto pinged = co_await (*now)->Ping(2s);
    EXPECT_FALSE(pinged) << pinged.Text();
    served.Server->Close();
  });
  std::vector<std::string> errors;
  for (const auto& rec : logs.Records()) {
    // The pool logs the failed ping through the new connection's logger, so the record carries the
    // new id and not that of the connection that failed.
    if (rec.level == log::Level::Error && rec.Field("connection") == newId) errors.push_back(rec.message);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Can not ping: abc ")) << errors[0];
  // Longer than the prefix means that the ping's error text was appended.
  EXPECT_GT(errors[0].size(), std::string("Can not ping: abc ").size());
}

// Two entries are registered so that the test can show that one client's end leaves the other's
// entry alone.
TEST(ConnectionPool, AnEndedClientConnectionEmptiesItsEntry) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = MakePool(ex);
    auto served = co_await ServedBridge();
    auto other = co_await ServedBridge();
    {
      auto e1 = co_await pool->AddConnection(served.Bridge, "abc");
      auto e2 = co_await pool->AddConnection(other.Bridge, "xyz");
      EXPECT_FALSE(e1 || e2);
    }
    // A client connection the pool does not know: nothing happens.
    auto stranger = std::make_shared<Http2Client>(
        std::make_shared<conn::TcpStream>((co_await ConnectedSockets()).Client));
    // No entry holds this client, so the search runs to its end without closing or erasing
    // anything.
    co_await pool->MarkDead(stranger);
    auto awaited3 = co_await pool->HasConnection("abc");
    EXPECT_TRUE(awaited3);

    served.Server->Close();  // the far end hangs up: the transport reports the connection dead
    bool registered = true;
    // The report travels through the client's own task and a spawned MarkDead, so the entry goes
    // some time after the hang-up. 200 tries with 10 ms between them allow about 2 s.
    for (int i = 0; i < 200 && registered; ++i) {
      registered = co_await pool->HasConnection("abc");
      if (registered) co_await Sleep(10ms);
    }
    EXPECT_FALSE(registered);
    std::string buf(1, '\0');
    auto r = co_await served.Bridge->Read(asio::buffer(buf));
    EXPECT_FALSE(r) << "the bridge connection was not closed";
    auto awaited4 = co_await pool->HasConnection("xyz");
    EXPECT_TRUE(awaited4);
    other.Server->Close();
  });
}

// Deletes one unknown and one registered id; both calls must log, and the second must close its
// bridge.
TEST(ConnectionPool, DeleteConnectionLogsEveryCallAndClosesTheBridgeConnection) {
  RecordGlobalLog logs;
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = MakePool(ex);
    // Nothing is registered yet, so this call does no more than log.
    co_await pool->DeleteConnection("nope");
    auto silent = co_await SilentBridge();
    auto added = co_await pool->AddConnection(silent.Bridge, "abc");
    EXPECT_FALSE(added);
    co_await pool->DeleteConnection("abc");
    auto awaited5 = co_await pool->HasConnection("abc");
    EXPECT_FALSE(awaited5);
    std::function<bool()> pred2 = [&] { return *silent.SinkSawEnd; };
    auto ended = co_await WaitFor(pred2);
    EXPECT_TRUE(ended);
  });
  std::vector<std::string> errors;
  for (const auto& rec : logs.Records()) {
    if (rec.level == log::Level::Error) errors.push_back(rec.message);
  }
  const std::vector<std::string> want = {"Delete connection with id nope", "Delete connection with id abc"};
  // Compares every error record of the test, in order, so closing the bridge must not log an error
  // of its own.
  EXPECT_EQ(errors, want);
}

// Uses up the server's one stream with a request that is held open, then expects the lookup to
// fail although the entry is still there.
TEST(ConnectionPool, AClientConnectionOutOfStreamsIsNotHandedOut) {
  RecordGlobalLog logs;
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = MakePool(ex);
    bool release = false;
    // Keeps the request unanswered until the test sets release, or for 10 s at most, so a failed
    // test can't hang on it.
    auto hold = [&release](std::shared_ptr<Http2ResponseWriter>,
                           std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
      std::function<bool()> pred3 = [&release] { return release; };
      co_await WaitFor(pred3, 10s);
    };
    // With this setting a single open request is enough to make the client refuse another.
    auto served = co_await ServedBridge(Http2ServerSettings{1}, hold);
    auto added = co_await pool->AddConnection(served.Bridge, "abc");
    EXPECT_FALSE(added);
    Http2ClientRequest req;
    auto cc = co_await pool->GetClientConn(req, "abc:443");
    CO_ASSERT_TRUE(cc);
    auto pinged = co_await (*cc)->Ping(2s);  // the server's SETTINGS came before the PING's answer
    EXPECT_FALSE(pinged);
    req.NoBody = true;
    // Starts the request without waiting for a response, so it is still open at the lookup that
    // follows.
    auto busy = (*cc)->Request(req);
    EXPECT_TRUE(busy);
    auto refused = co_await pool->GetClientConn(req, "abc:443");
    EXPECT_EQ(ErrText(refused), "can not take client connection from pool");
    // Lets the held handler finish instead of waiting out its 10 s.
    release = true;
    served.Server->Close();
  });
  std::vector<std::string> errors;
  for (const auto& rec : logs.Records()) {
    // Records without a connection field are the ones to look at, since the pool reports this
    // refusal through the global logger.
    if (rec.level == log::Level::Error && rec.Field("connection").empty()) errors.push_back(rec.message);
  }
  ASSERT_FALSE(errors.empty());
  // Only the first is checked, as shutting down may add others after it.
  EXPECT_EQ(errors[0], "Can not take connection from pool abc:443");
}

// An exception that escapes the client's run must end as an orderly removal: connection closed,
// entry gone, failure logged.
TEST(ConnectionPool, AClientConnectionWhoseTaskFailsIsMarkedDead) {
  RecordGlobalLog logs;
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = MakePool(ex);
    // A bridge connection whose reads throw, as a fault deep in a read path would.
    auto stream = std::make_shared<testsupport::ScriptedConn>(ex);
    stream->ThrowAtEnd = "read exploded";
    auto added = co_await pool->AddConnection(stream, "abc");
    EXPECT_FALSE(added) << added.Text();
    std::function<bool()> pred4 = [&] { return stream->Closed; };
    // Waits because the client runs in a task of its own and fails some time after AddConnection
    // has returned.
    auto closed = co_await WaitFor(pred4);
    EXPECT_TRUE(closed) << "the failed client connection was not closed";
    // MarkDead was queued on the pool's lock when the task ended, before this lookup.
    bool still = co_await pool->HasConnection("abc");
    EXPECT_FALSE(still) << "the pool still hands out a client connection whose task died";
  });
  bool logged = false;
  for (const auto& rec : logs.Records()) {
    // The read failure may come wrapped with the writer's cancellation ("multiple exceptions").
    logged =
        logged ||
        (rec.level == log::Level::Warn && rec.message.starts_with("Error in HTTP/2 client connection ") &&
         rec.message.ends_with("; stack: stack trace not recorded; failed task: Http2Client::Run"));
  }
  // Only the start and end of the message are fixed, so the text between them is not compared.
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace bridge::http2
