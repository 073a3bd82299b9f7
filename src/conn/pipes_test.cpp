#include "conn/pipes.hpp"

#include "conn/streams.hpp"
#include "support/conn_doubles.hpp"
#include "support/loopback.hpp"
#include "support/recording_sink.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::MakeLoopbackPair;
using testsupport::RunFor;
using testsupport::WaitFor;
using Counts = std::pair<std::int64_t, std::int64_t>;

// A body the test feeds chunk by chunk; records how often and when it was closed.
class FakeBody final : public RequestBody {
 public:
  FakeBody(asio::any_io_executor ex, std::function<bool()> connClosed)
      : wake_(ex, asio::steady_timer::time_point::max()), connClosed_(std::move(connClosed)) {}

  void Push(std::string chunk) {
    chunks_.push_back(std::move(chunk));
    wake_.cancel();
  }
  void End() {
    ended_ = true;
    wake_.cancel();
  }

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    while (chunks_.empty() && !ended_ && closes == 0) {
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closes > 0) co_return util::Error{"body closed"};
    if (chunks_.empty()) co_return util::Error{asio::error::eof};
    std::string& front = chunks_.front();
    const std::size_t n = std::min(front.size(), buf.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return n;
  }

  util::Error Close() override {
    if (closes++ == 0) connClosedAtFirstClose = connClosed_();
    wake_.cancel();
    return {};
  }

  int closes = 0;
  std::optional<bool> connClosedAtFirstClose;

 private:
  std::deque<std::string> chunks_;
  bool ended_ = false;
  asio::steady_timer wake_;
  std::function<bool()> connClosed_;
};

bool RawClosed(Conn& c) { return dynamic_cast<TcpStream&>(*c.GetRawConnection()).IsClosed(); }

asio::awaitable<std::string> ReadExactly(asio::ip::tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

// True when the peer sees end of stream (our side was closed) with nothing before it.
asio::awaitable<bool> PeerSeesEnd(asio::ip::tcp::socket& s) {
  char c;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  co_return n == 0 && ec == asio::error::eof;
}

// Everything a join test touches, on one io_context.
struct JoinFixture {
  asio::io_context io;
  testing::LoopbackPair pair = MakeLoopbackPair(io);
  std::shared_ptr<LoggedConn> c = pair.conn;
  asio::ip::tcp::socket& peer = pair.peer;
  std::shared_ptr<FakeResponse> response = std::make_shared<FakeResponse>();
  std::shared_ptr<FakeBody> body =
      std::make_shared<FakeBody>(io.get_executor(), [c = c] { return RawClosed(*c); });
  std::optional<Counts> joined;

  void StartJoin(std::chrono::steady_clock::duration idleAfterBody = kJoinIdleAfterBody) {
    asio::co_spawn(io, JoinInClient(response, body, c, idleAfterBody),
                   [this](std::exception_ptr e, Counts counts) {
                     if (e) std::rethrow_exception(e);
                     joined = counts;
                   });
  }
  void ExpectClosedInOrder() {
    EXPECT_EQ(body->closes, 1);
    EXPECT_EQ(body->connClosedAtFirstClose, false);  // the body is closed before the connection
    EXPECT_TRUE(RawClosed(*c));
  }
};

TEST(JoinInClient, BodyEndingAtOnceClosesAndReturnsPromptly) {
  JoinFixture f;
  auto script = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(f.peer, asio::buffer(std::string("hello")), asio::use_awaitable);
    f.body->End();
    const auto start = std::chrono::steady_clock::now();
    f.StartJoin();
    // The body's end reaches the application as end of stream; the join waits for its close.
    auto peerSawEnd = co_await PeerSeesEnd(f.peer);
    EXPECT_TRUE(peerSawEnd);
    f.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::function<bool()> joined = [&] { return f.joined.has_value(); };
    auto awaited = co_await WaitFor(joined);
    EXPECT_TRUE(awaited);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  };
  ASSERT_TRUE(RunFor(f.io, script(), 5s));
  ASSERT_TRUE(f.joined);
  EXPECT_EQ(f.joined->second, 0);
  // The reply sent before the application closed arrives whole.
  EXPECT_EQ(f.joined->first, 5);
  EXPECT_EQ(f.response->delivered, "hello");
  f.ExpectClosedInOrder();
}

TEST(JoinInClient, ReplyAfterTheApplicationClosedIsStreamedAndTheBodyDecidesTheEnd) {
  JoinFixture f;
  auto script = [&]() -> asio::awaitable<void> {
    f.StartJoin();
    f.body->Push("hello app");
    auto awaited3 = co_await ReadExactly(f.peer, 9);
    EXPECT_EQ(awaited3, "hello app");

    // A 10-byte reply reaches the cloud side on its own, before any further byte exists.
    co_await asio::async_write(f.peer, asio::buffer(std::string("0123456789")), asio::use_awaitable);
    std::function<bool()> cond4 = [&] { return f.response->delivered.size() == 10; };
    auto awaited4 = co_await WaitFor(cond4);
    EXPECT_TRUE(awaited4);
    EXPECT_EQ(f.response->chunks, std::vector<std::string>{"0123456789"});

    // The application closes its sending side; the cloud side's body is still open.
    f.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    asio::steady_timer t(f.io, 200ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(f.joined);
    EXPECT_FALSE(RawClosed(*f.c));

    f.body->Push("more");
    auto awaited5 = co_await ReadExactly(f.peer, 4);
    EXPECT_EQ(awaited5, "more");
    f.body->End();
    std::function<bool()> cond6 = [&] { return f.joined.has_value(); };
    auto awaited6 = co_await WaitFor(cond6);
    EXPECT_TRUE(awaited6);
    auto awaited7 = co_await PeerSeesEnd(f.peer);
    EXPECT_TRUE(awaited7);
  };
  ASSERT_TRUE(RunFor(f.io, script(), 5s));
  ASSERT_TRUE(f.joined);
  EXPECT_EQ(*f.joined, (Counts{10, 13}));
  EXPECT_EQ(f.response->delivered, "0123456789");
  f.ExpectClosedInOrder();
}

// After the cloud side ended its body the application may answer for as long as bytes keep
// coming: only silence cuts it off (half_close_test has the silent application).
TEST(JoinInClient, AfterTheBodyEndsAnAnswerThatKeepsComingIsNeverCut) {
  constexpr auto kIdle = 300ms;
  {
    JoinFixture f;
    std::string sent;
    auto script = [&]() -> asio::awaitable<void> {
      f.body->End();
      f.StartJoin(kIdle);
      auto sawEnd = co_await PeerSeesEnd(f.peer);
      EXPECT_TRUE(sawEnd);
      for (int i = 0; i < 20; ++i) {  // 20 pieces, 100 ms apart: over six idle bounds in all
        asio::steady_timer gap(f.io, 100ms);
        co_await gap.async_wait(asio::use_awaitable);
        const std::string piece = "piece " + std::to_string(i) + ";";
        auto [ec, n] =
            co_await asio::async_write(f.peer, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        sent += piece;
      }
      f.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
      std::function<bool()> joined = [&] { return f.joined.has_value(); };
      auto awaited = co_await WaitFor(joined);
      EXPECT_TRUE(awaited);
    };
    ASSERT_TRUE(RunFor(f.io, script(), 10s));
    EXPECT_EQ(f.response->delivered, sent);
    EXPECT_EQ(f.response->finished, 1);
    EXPECT_EQ(f.response->aborted, 0);
  }
}

TEST(JoinInClient, CountsEqualTheBytesDeliveredEachWay) {
  JoinFixture f;
  std::string sent;
  for (int i = 0; i < 10; ++i) sent += std::string(20000, static_cast<char>('a' + i));
  // The application echoes everything it receives.
  auto echo = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(8192);
    for (;;) {
      auto [ec, n] = co_await f.peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        f.peer.shutdown(asio::ip::tcp::socket::shutdown_send);  // the body ended: so does the echo
        co_return;
      }
      co_await asio::async_write(f.peer, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    }
  };
  auto script = [&]() -> asio::awaitable<void> {
    asio::co_spawn(f.io, echo(), asio::detached);
    f.StartJoin();
    for (int i = 0; i < 10; ++i) f.body->Push(sent.substr(static_cast<std::size_t>(i) * 20000, 20000));
    std::function<bool()> cond8 = [&] { return f.response->delivered.size() == sent.size(); };
    auto awaited8 = co_await WaitFor(cond8);
    EXPECT_TRUE(awaited8);
    f.body->End();
    std::function<bool()> cond9 = [&] { return f.joined.has_value(); };
    auto awaited9 = co_await WaitFor(cond9);
    EXPECT_TRUE(awaited9);
  };
  ASSERT_TRUE(RunFor(f.io, script(), 10s));
  ASSERT_TRUE(f.joined);
  EXPECT_EQ(*f.joined, (Counts{200000, 200000}));
  EXPECT_TRUE(f.response->delivered == sent);
  EXPECT_EQ(f.response->writes, f.response->flushes);  // every chunk flushed on its own
  EXPECT_LE(f.response->maxWrite, 32768u);
  EXPECT_TRUE(f.response->pending.empty());
  f.ExpectClosedInOrder();
}

TEST(JoinInClient, FailedResponseWriteEndsOnlyTheResponseDirection) {
  JoinFixture f;
  f.response->failWrites = true;
  auto script = [&]() -> asio::awaitable<void> {
    f.StartJoin();
    co_await asio::async_write(f.peer, asio::buffer(std::string("abc")), asio::use_awaitable);
    std::function<bool()> cond10 = [&] { return f.response->writes == 1; };
    auto awaited10 = co_await WaitFor(cond10);
    EXPECT_TRUE(awaited10);
    f.body->Push("xyz");
    auto awaited11 = co_await ReadExactly(f.peer, 3);
    EXPECT_EQ(awaited11, "xyz");
    EXPECT_FALSE(f.joined);
    f.body->End();
    std::function<bool()> cond12 = [&] { return f.joined.has_value(); };
    auto awaited12 = co_await WaitFor(cond12);
    EXPECT_TRUE(awaited12);
  };
  ASSERT_TRUE(RunFor(f.io, script(), 5s));
  ASSERT_TRUE(f.joined);
  EXPECT_EQ(*f.joined, (Counts{0, 3}));
  EXPECT_EQ(f.response->flushes, 1);  // flushed even though the write failed
  f.ExpectClosedInOrder();
}

TEST(JoinInClient, FailedConnectionWriteEndsTheJoinWhileTheBodyIsOpen) {
  JoinFixture f;
  f.c->Close();
  auto script = [&]() -> asio::awaitable<void> {
    f.StartJoin();
    f.body->Push("lost");
    std::function<bool()> cond13 = [&] { return f.joined.has_value(); };
    auto awaited13 = co_await WaitFor(cond13);
    EXPECT_TRUE(awaited13);
  };
  ASSERT_TRUE(RunFor(f.io, script(), 5s));
  ASSERT_TRUE(f.joined);
  EXPECT_EQ(*f.joined, (Counts{0, 0}));
  EXPECT_EQ(f.body->closes, 1);
}

TEST(JoinInClient, FailureInsideTheResponseTaskIsLoggedAndTheJoinCompletes) {
  log::testing::RecordGlobalLog logged;
  JoinFixture f;
  f.response->throwOnWrite = true;
  auto script = [&]() -> asio::awaitable<void> {
    f.StartJoin();
    co_await asio::async_write(f.peer, asio::buffer(std::string("trigger")), asio::use_awaitable);
    std::function<bool()> cond14 = [&] { return !logged.Records().empty(); };
    auto awaited14 = co_await WaitFor(cond14);
    EXPECT_TRUE(awaited14);
    f.body->Push("still flowing");
    auto awaited15 = co_await ReadExactly(f.peer, 13);
    EXPECT_EQ(awaited15, "still flowing");
    f.body->End();
    std::function<bool()> cond16 = [&] { return f.joined.has_value(); };
    auto awaited16 = co_await WaitFor(cond16);
    EXPECT_TRUE(awaited16);
  };
  ASSERT_TRUE(RunFor(f.io, script(), 5s));
  ASSERT_TRUE(f.joined);
  EXPECT_EQ(*f.joined, (Counts{0, 13}));
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("Error in JoinInClient boom; stack: ")) << records[0].message;
  EXPECT_LE(records[0].message.size(), std::string("Error in JoinInClient boom; stack: ").size() + 1024);
  f.ExpectClosedInOrder();
}

TEST(FlushWriter, FlushesAfterEveryWriteAndPassesItsResultOn) {
  asio::io_context io;
  auto ok = std::make_shared<FakeResponse>();
  auto failing = std::make_shared<FakeResponse>();
  failing->failWrites = true;
  auto run = [&](std::shared_ptr<ResponseWriter> w) {
    FlushWriter fw(std::move(w));
    auto r = RunFor(io, fw.Write(asio::buffer("abcd", 4)), 1s);
    return r && *r ? std::to_string(**r) : r ? r->error().Text() : "timeout";
  };
  EXPECT_EQ(run(ok), "4");
  EXPECT_EQ(ok->delivered, "abcd");
  EXPECT_EQ(ok->flushes, 1);
  EXPECT_EQ(run(failing), "stream closed");
  EXPECT_EQ(failing->flushes, 1);
}

}  // namespace
}  // namespace bridge::conn
