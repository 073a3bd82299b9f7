/*
 * Runs a LoggedConn over real loopback TCP against an echo server that shares the test's
 * io_context. The fixture swaps the global logger for one that writes to a capturing sink, then
 * dials; the connection's logger descends from that global logger, so its records can be read back
 * with their fields. The I/O tests hand a coroutine to RunFor with a five-second limit, and an
 * empty result means the limit passed. Where something must happen to a blocked read, the reader
 * raises a shared flag just before reading, and the other coroutine waits for that flag before it
 * acts.
 */
#include "conn/logged_conn.hpp"
#include "conn/dial.hpp"
#include "conn/streams.hpp"
#include "log/logger.hpp"
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::EchoServer;
using testsupport::RunFor;
using testsupport::Sleep;

// One log entry with its own copies of the fields and the message, so it can be examined after the
// logging call has returned.
struct Captured {
  log::Level level;
  std::vector<log::ContextField> fields;
  std::string message;

  // The first field of that name wins. A missing field gives a marker text instead of an empty
  // string, so a failed comparison tells absent from empty.
  std::string Field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return "<absent>";
  }
};

// Keeps the structured entries and drops the formatted text, so tests compare fields without
// parsing a line. Both the append and the copy made by Records happen under the mutex; callers
// examine a snapshot that later logging does not change.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
  void WriteEntry(const log::Entry& e) override {
    std::lock_guard lock(mu_);
    records_.push_back({e.level, {e.fields.begin(), e.fields.end()}, std::string(e.message)});
  }
  std::vector<Captured> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> records_;
};

class LoggedConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be saved before the replacement below; TearDown puts it back so later tests in the
    // process do not log into this fixture's sink.
    saved_ = log::GlobalLogger();
    // Connection loggers are children of the global logger as it is when the conn is made.
    log::SetGlobalLogger(log::BridgeLogger(sink_, log::Level::Debug));
  }
  void TearDown() override { log::SetGlobalLogger(saved_); }

  std::shared_ptr<LoggedConn> dial(std::string typ = "ctl") {
    // The result has two layers: the outer one is empty when the time limit passed, the inner one
    // holds Dial's error. Both end as a recorded failure and a null pointer. ADD_FAILURE does not
    // stop the test, so callers assert the pointer before using it.
    auto r = RunFor(io_, Dial(io_.get_executor(), echo_.Address(), typ, std::nullopt, ""), 5s);
    if (!r || !*r) {
      ADD_FAILURE() << "dial failed: " << (r ? r->error().Text() : "timed out");
      return nullptr;
    }
    return **r;
  }

  // Declared before echo_, which is built on it: members are constructed in this order and
  // destroyed in reverse, so the context outlives the server.
  asio::io_context io_;
  EchoServer echo_{io_};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::BridgeLogger saved_;
};

TEST_F(LoggedConnTest, IdIsTypeAndRandomUuid) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto c = dial("ctl");
    ASSERT_TRUE(c);
    std::string id = c->Id();
    // "ctl:" is 4 characters and the UUID 36, with dashes at 8, 13, 18 and 23 that split it into
    // groups of 8, 4, 4, 4 and 12.
    ASSERT_EQ(id.size(), 4u + 36u) << id;
    EXPECT_EQ(id.substr(0, 4), "ctl:");
    std::string uuid = id.substr(4);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      SCOPED_TRACE(uuid);
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(uuid[i], '-') << i;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[i])) && !std::isupper(uuid[i])) << i;
      }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
    // top two bits are 10 in this variant, which leaves 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << "version 4";
    EXPECT_THAT(std::string(1, uuid[19]), ::testing::AnyOf("8", "9", "a", "b")) << "RFC 4122 variant";
    ids.insert(uuid);
    c->Close();
  }
  // A repeated id would collapse in the set and leave fewer than three.
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(LoggedConnTest, EchoesAndShowsAddresses) {
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RemoteAddr(), echo_.Address());
  EXPECT_THAT(c->LocalAddr(), ::testing::StartsWith("127.0.0.1:"));
  // The connection is passed as a parameter, not captured: parameters are copied into the
  // coroutine frame, while captures stay in the closure object and die with it.
  auto got = RunFor(
      io_,
      [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::string> {
        std::string msg = "hello through the bridge";
        auto w = co_await c->Write(asio::buffer(msg));
        if (!w || *w != msg.size()) co_return "write failed";
        std::string back;
        std::array<char, 64> buf{};
        // TCP keeps no message boundaries, so the 24 bytes may come back in several pieces; the
        // loop gathers them until the length is reached.
        while (back.size() < msg.size()) {
          auto r = co_await c->Read(asio::buffer(buf));
          if (!r) co_return "read failed: " + r.error().Text();
          back.append(buf.data(), *r);
        }
        co_return back;
      }(c),
      5s);
  EXPECT_EQ(got, "hello through the bridge");
}

TEST_F(LoggedConnTest, CloseTwiceSucceedsAndLaterIoFails) {
  auto c = dial();
  ASSERT_TRUE(c);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that Close succeeded,
  // the second time as well.
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  auto errs = RunFor(
      io_,
      [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::pair<util::Error, util::Error>> {
        std::array<char, 8> buf{};
        auto r = co_await c->Read(asio::buffer(buf));
        auto w = co_await c->Write(asio::buffer(buf));
        co_return std::pair{r ? util::Error{} : r.error(), w ? util::Error{} : w.error()};
      }(c),
      5s);
  ASSERT_TRUE(errs);
  EXPECT_EQ(errs->first.Text(), "use of closed network connection");
  EXPECT_EQ(errs->second.Text(), "use of closed network connection");
}

// Returns once the other coroutine has gone into its read (it sets the flag just before), so
// what follows happens to a read that is blocked.
asio::awaitable<void> WaitForRead(std::shared_ptr<bool> reading) {
  std::function<bool()> inRead = [reading] { return *reading; };
  std::string what = "the read to start";
  auto started = co_await testsupport::WaitFor(std::move(inRead), 5s, std::move(what));
  EXPECT_TRUE(started) << started.Text();
}

TEST_F(LoggedConnTest, CloseFromAnotherCoroutineEndsABlockedRead) {
  using namespace asio::experimental::awaitable_operators;
  auto c = dial();
  ASSERT_TRUE(c);
  auto reading = std::make_shared<bool>(false);
  auto reader = [](std::shared_ptr<LoggedConn> c,
                   std::shared_ptr<bool> reading) -> asio::awaitable<util::Error> {
    std::array<char, 8> buf{};
    *reading = true;
    auto r = co_await c->Read(asio::buffer(buf));  // the echo server sends nothing unasked
    co_return r ? util::Error{"read returned data"} : r.error();
  };
  auto closer = [](std::shared_ptr<LoggedConn> c, std::shared_ptr<bool> reading) -> asio::awaitable<void> {
    co_await WaitForRead(reading);
    c->Close();
  };
  auto started = std::chrono::steady_clock::now();
  // The && operator waits for both coroutines. The closer returns void and adds nothing to the
  // result, so got holds just the reader's error.
  auto got = RunFor(io_, reader(c, reading) && closer(c, reading), 5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(util::IsCancelled(*got)) << got->Text();
  // Tighter than RunFor's five seconds, so a read that ends long after the Close also fails the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(LoggedConnTest, CancellingTheAwaitingCoroutineEndsARead) {
  // The shape callers use for their own time limits: read || timer.
  using namespace asio::experimental::awaitable_operators;
  auto c = dial();
  ASSERT_TRUE(c);
  auto got = RunFor(
      io_,
      [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::pair<std::size_t, std::string>> {
        std::array<char, 8> buf{};
        // The || operator cancels the loser and waits for it to finish, so buf is free again when
        // the next read uses it. Index 0 would be the read and index 1 the timer.
        auto raced = co_await (c->Read(asio::buffer(buf)) || Sleep(50ms));
        // The connection stays usable after the cut read.
        std::array<char, 1> one{'y'};
        co_await c->Write(asio::buffer(one));
        // Getting exactly "y" shows that the cancelled read left nothing behind that could swallow
        // the next byte.
        auto r = co_await c->Read(asio::buffer(buf));
        co_return std::pair{raced.index(), r ? std::string(buf.data(), *r) : r.error().Text()};
      }(c),
      5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1u) << "the timer won";
  EXPECT_EQ(got->second, "y");
}

// The type is part of Id() and changes with it, but the logger's "connection" field was fixed when
// the connection was made. Log records therefore keep the first id, here "ctl:" plus the UUID,
// after the connection calls itself "remote:" plus the same UUID.
TEST_F(LoggedConnTest, SetTypeChangesIdButNotTheLoggerField) {
  auto c = dial("ctl");
  ASSERT_TRUE(c);
  std::string uuid = c->Id().substr(4);
  c->SetType("remote");
  EXPECT_EQ(c->GetType(), "remote");
  EXPECT_EQ(c->Id(), "remote:" + uuid);
  c->GetLogger()->Infof("after %s", "SetType");
  auto records = sink_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "after SetType");
  EXPECT_EQ(records.back().Field("connection"), "ctl:" + uuid);
}

TEST_F(LoggedConnTest, AddWithTagsIsSeenByEveryHolderOfTheLogger) {
  auto c = dial("local");
  ASSERT_TRUE(c);
  // Fetched before the tags are added: the tags must reach the logger object already handed out,
  // not merely one returned by a later GetLogger.
  auto heldEarlier = c->GetLogger();
  c->AddWithTags({{"bridge", "b-1"}, {"stream", "7"}});
  heldEarlier->Info("tagged");
  auto records = sink_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Field("connection"), c->Id());
  EXPECT_EQ(records.back().Field("bridge"), "b-1");
  EXPECT_EQ(records.back().Field("stream"), "7");
}

TEST_F(LoggedConnTest, PipeEndsOfAFreshConnectionAreTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  // The casts matter because a base subobject can have another address than the whole object; both
  // sides must be compared as the same base type.
  EXPECT_EQ(c->GetReaderToPipe().get(), static_cast<Reader*>(c.get()));
  EXPECT_EQ(c->GetWriterToPipe().get(), static_cast<Writer*>(c.get()));
  ASSERT_NE(c->GetRawTCPConnection(), nullptr);
  EXPECT_EQ(c->GetRawTCPConnection()->remote_endpoint().port(), echo_.Port());
  EXPECT_EQ(c->GetRawConnection()->RemoteAddr(), echo_.Address());
}

TEST_F(LoggedConnTest, ReadDeadlines) {
  // Each row: how the deadline is handled around one Read on a connection the peer never
  // writes to unless asked; want the time-out or the echoed byte.
  struct Case {
    std::string_view name;
    std::chrono::milliseconds before;   // deadline relative to the read's start; 0 = none
    std::chrono::milliseconds movedTo;  // moved (relative to the start) while blocked; 0 = no move
    bool clearWhileBlocked;
    bool wantTimeout;
  };
  // The third row starts with a minute, far beyond RunFor's limit, so it can pass only if the
  // blocked read notices the earlier deadline.
  const Case cases[] = {
      {"deadline already passed", -10ms, 0ms, false, true},
      {"deadline passes while blocked", 100ms, 0ms, false, true},
      {"deadline pulled in while blocked", 60000ms, 100ms, false, true},
      {"deadline cleared while blocked", 100ms, 0ms, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = dial();
    ASSERT_TRUE(c);
    // Deadlines are absolute system-clock times, so one start value serves the first deadline, the
    // move and the elapsed-time check.
    auto start = std::chrono::system_clock::now();
    c->SetReadDeadline(start + tc.before);
    auto got = RunFor(
        io_,
        [](std::shared_ptr<LoggedConn> c, Case tc,
           std::chrono::system_clock::time_point start) -> asio::awaitable<util::Result<std::size_t>> {
          using namespace asio::experimental::awaitable_operators;
          auto reading = std::make_shared<bool>(false);
          auto meddle = [](std::shared_ptr<LoggedConn> c, Case tc,
                           std::chrono::system_clock::time_point start,
                           std::shared_ptr<bool> reading) -> asio::awaitable<void> {
            // In the row whose deadline has already passed, the read fails at once, but the flag
            // was set before it, so this wait still ends.
            co_await WaitForRead(reading);
            if (tc.movedTo > 0ms) c->SetReadDeadline(start + tc.movedTo);
            if (tc.clearWhileBlocked) {
              c->SetReadDeadline({});
              // The event this case is about is the old deadline's instant going by with the
              // read still waiting; only then does the read get its byte.
              asio::system_timer oldDeadline(c->GetExecutor(), start + tc.before + 50ms);
              co_await oldDeadline.async_wait(asio::use_awaitable);
              std::array<char, 1> one{'x'};
              co_await c->Write(asio::buffer(one));
            }
          };
          auto read = [](std::shared_ptr<LoggedConn> c,
                         std::shared_ptr<bool> reading) -> asio::awaitable<util::Result<std::size_t>> {
            std::array<char, 8> buf{};
            *reading = true;
            co_return co_await c->Read(asio::buffer(buf));
          };
          co_return co_await (read(c, reading) && meddle(c, tc, start, reading));
        }(c, tc, start),
        5s);
    ASSERT_TRUE(got);
    auto took = std::chrono::system_clock::now() - start;
    if (tc.wantTimeout) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().Text(), "i/o timeout");
      EXPECT_EQ(got->error().Code(), asio::error::timed_out);
      // Not before the deadline in force; the 5 s bound of RunFor shows a moved one was obeyed.
      EXPECT_GE(took, (tc.movedTo > 0ms ? tc.movedTo : tc.before) - 5ms);
    } else {
      ASSERT_TRUE(*got) << got->error().Text();
      EXPECT_EQ(**got, 1u);
    }
    c->Close();
  }
}

TEST_F(LoggedConnTest, WriteDeadlinePassedFailsTheWriteAndClearingRestoresIt) {
  auto c = dial();
  ASSERT_TRUE(c);
  // SetDeadline covers both directions; a time one second ago makes the write fail without any
  // waiting. The empty deadline set later removes the limit, and the same connection must then
  // write again.
  c->SetDeadline(std::chrono::system_clock::now() - 1s);
  auto got = RunFor(
      io_,
      [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::pair<std::string, std::string>> {
        std::array<char, 4> buf{'p', 'i', 'n', 'g'};
        auto first = co_await c->Write(asio::buffer(buf));
        c->SetDeadline({});
        auto second = co_await c->Write(asio::buffer(buf));
        co_return std::pair{first ? "ok" : first.error().Text(), second ? "ok" : second.error().Text()};
      }(c),
      5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "i/o timeout");
  EXPECT_EQ(got->second, "ok");
}

TEST_F(LoggedConnTest, CloseReadEndsReadingOnly) {
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->CloseRead());
  auto got = RunFor(
      io_,
      [](std::shared_ptr<LoggedConn> c) -> asio::awaitable<std::pair<util::Error, bool>> {
        std::array<char, 4> buf{'p', 'i', 'n', 'g'};
        auto w = co_await c->Write(asio::buffer(buf));
        // The write comes first, so the echo server has bytes to send back; the read must still
        // report end of stream and not deliver them.
        auto r = co_await c->Read(asio::buffer(buf));
        co_return std::pair{r ? util::Error{"read returned data"} : r.error(), static_cast<bool>(w)};
      }(c),
      5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(util::IsEof(got->first)) << got->first.Text();
  EXPECT_TRUE(got->second);
}

TEST_F(LoggedConnTest, WrapTCPConnTakesLoggedConnsAndRefusesOtherStreams) {
  auto c = dial();
  ASSERT_TRUE(c);
  // Comparing the pointers proves that no second wrapper was made. The type "other" is ignored, as
  // the GetType check below confirms.
  EXPECT_EQ(wrapTCPConn(std::static_pointer_cast<Stream>(c), "other", log::EmptyFields), c);
  EXPECT_EQ(c->GetType(), "ctl");

  // An unconnected socket is enough, since the refusal depends on the kind of stream and not on
  // its state.
  auto bare = std::make_shared<TcpStream>(asio::ip::tcp::socket(io_));
  EXPECT_EQ(wrapTCPConn(bare, "local", log::EmptyFields), nullptr);
  auto records = sink_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "unknown connection type");
  EXPECT_EQ(records.back().level, log::Level::Error);
}

}  // namespace
}  // namespace bridge::conn
