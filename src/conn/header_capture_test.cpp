/*
 * Runs header capture over real loopback sockets and checks what a peek sees, what the pipe reader
 * delivers and how the capture ends. The scripts are coroutines driven under a time limit, and
 * conditions that depend on another task are polled with bounded waits. Failures in the background
 * capture can't be returned to the caller, so the overflow test finds them in the recorded log.
 */
#include "conn/header_capture.hpp"

#include "conn/rbuf.hpp"
#include "support/conn_doubles.hpp"
#include "support/loopback.hpp"
#include "support/recording_sink.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MakeLoopbackPair;
using testsupport::RunFor;
using testsupport::Spawn;
using testsupport::WaitFor;

// Long enough for a loopback write to arrive after the buffer ran dry, short to wait out.
constexpr std::int64_t kIdleMillis = 300;

// Each byte depends on its position and the salt, so lost or reordered data shows up in a
// comparison. With salt 'h' (104, a multiple of 26) the text starts "aho": offsets 0, 7, 14.
std::string Pattern(std::size_t n, char salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + static_cast<unsigned>(salt)) % 26);
  return s;
}

// Waits (bounded) until the socket holds at least n unread bytes, so one read sees them all.
asio::awaitable<bool> WaitAvailable(asio::ip::tcp::socket& s, std::size_t n) {
  std::function<bool()> there = [&s, n] { return s.available() >= n; };
  auto waited = co_await WaitFor(there, 1s, "bytes on the socket");
  co_return static_cast<bool>(waited);
}

// size is only an upper limit; the result is cut to the bytes actually peeked. An error comes back
// as text, so a failed comparison prints its cause.
asio::awaitable<std::string> Peek(Conn& c, std::size_t size) {
  std::string out(size, '\0');
  auto n = c.ReadFromRingBufferWithoutAdvance(asio::buffer(out));
  if (!n) co_return "error: " + n.error().Text();
  out.resize(static_cast<std::size_t>(*n));
  co_return out;
}

TEST(HeaderCapture, HeadIsPeekedWithoutConsumingAndPipedFirst) {
  asio::io_context io;
  auto [peer, c] = MakeLoopbackPair(io);
  const std::string head = Pattern(300, 'h');
  // More than two 32 KiB copy buffers, so the capture task needs at least three reads for it.
  const std::string tail = Pattern(70000, 't');

  auto script = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(peer, asio::buffer(head), asio::use_awaitable);
    // The capture takes the head with a single Read, so without this wait it could see only part
    // of the 300 bytes.
    auto awaited1 = co_await WaitAvailable(*c->GetRawTCPConnection(), head.size());
    EXPECT_TRUE(awaited1);
    // Must come before the capture starts, since the idle time is handed to the ring buffer when
    // it is created.
    c->SetBufferIdleEndMillis(kIdleMillis);
    util::Error err = co_await c->ReadHeadersAndPipeRingBuffer(1024);
    EXPECT_FALSE(err) << err.Text();
    auto awaited2 = co_await Peek(*c, 1024);
    EXPECT_EQ(awaited2, head);
    // The same bytes a second time show that the first peek consumed nothing.
    auto awaited3 = co_await Peek(*c, 1024);
    EXPECT_EQ(awaited3, head);
    auto awaited4 = co_await Peek(*c, 10);
    EXPECT_EQ(awaited4, head.substr(0, 10));

    auto reader = c->GetReaderToPipe();
    EXPECT_NE(reader.get(), static_cast<Reader*>(c.get()));
    EXPECT_EQ(c->GetWriterToPipe().get(), static_cast<Writer*>(c.get()));
    std::string piped;
    auto ex = co_await asio::this_coro::executor;
    // The reader is passed as a parameter, not captured: parameters live in the coroutine's frame,
    // while captures would vanish with the temporary lambda.
    auto pipe =
        Spawn(ex, [](std::shared_ptr<Reader> from, std::string& into) -> asio::awaitable<util::Error> {
          std::vector<char> buf(4096);
          for (;;) {
            auto got = co_await from->Read(asio::buffer(buf));
            if (!got) co_return got.error();
            // Without this check, a reader returning 0 with no error would keep the loop going
            // forever.
            if (*got == 0) co_return util::Error{"a read of 0 bytes and no error"};
            into.append(buf.data(), *got);
          }
        }(reader, piped));

    // The peer goes on sending; once the buffer has run dry it sends again: the pipe waits
    // across the gap instead of ending at an empty buffer.
    co_await asio::async_write(peer, asio::buffer(tail), asio::use_awaitable);
    // 300 + 70,000 = 70,300 bytes.
    std::function<bool()> drained = [&] { return piped.size() >= head.size() + tail.size(); };
    auto gotTail = co_await WaitFor(drained, 2s, "the head and the tail piped");
    EXPECT_TRUE(gotTail) << gotTail.Text();
    EXPECT_FALSE(pipe->Done) << pipe->Result.Text();
    co_await asio::async_write(peer, asio::buffer(std::string("late")), asio::use_awaitable);

    // Then it falls silent with the connection still open: the idle rule ends the stream.
    std::function<bool()> ended = [&] { return pipe->Done; };
    auto end = co_await WaitFor(ended, 5s, "the end of the pipe");
    EXPECT_TRUE(end) << end.Text();
    EXPECT_TRUE(util::IsEof(pipe->Result)) << pipe->Result.Text();
    EXPECT_EQ(piped, head + tail + "late");
  };
  ASSERT_TRUE(RunFor(io, script(), 10s));
  c->Close();
}

// The peer is closed before the capture begins, so its first read meets end of stream and no
// background task is started.
TEST(HeaderCapture, FirstReadFailureIsReturnedAndLeavesAnEmptyBuffer) {
  asio::io_context io;
  auto [peer, c] = MakeLoopbackPair(io);
  peer.close();
  auto err = RunFor(io, c->ReadHeadersAndPipeRingBuffer(1024), 5s);
  // First that the run produced a result within its limit, then what the capture itself returned.
  ASSERT_TRUE(err);
  EXPECT_TRUE(util::IsEof(*err)) << err->Text();
  ASSERT_NE(c->Buffer(), nullptr);
  EXPECT_EQ(c->Buffer()->Readable(), 0);
  EXPECT_NE(c->GetReaderToPipe().get(), static_cast<Reader*>(c.get()));
  c->Close();
}

TEST(HeaderCapture, PeekWithoutCaptureIsAnErrorNotACrash) {
  asio::io_context io;
  auto [peer, c] = MakeLoopbackPair(io);
  char buf[16];
  auto got = c->ReadFromRingBufferWithoutAdvance(asio::buffer(buf));
  EXPECT_FALSE(got);
  EXPECT_EQ(c->GetReaderToPipe().get(), static_cast<Reader*>(c.get()));
  c->Close();
}

TEST(HeaderCapture, FullBufferEndsTheCaptureWithAShortWriteError) {
  log::testing::RecordGlobalLog logged;  // before the conn, whose logger is a child of the global one
  asio::io_context io;
  auto [peer, c] = MakeLoopbackPair(io);
  // 100,000 bytes more than the ring buffer holds, so the capture is bound to overflow.
  const std::string flood = Pattern(1'100'000, 'f');
  // Nobody drains the buffer; the write may never finish, so it runs on its own.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(peer, asio::buffer(flood), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);

  auto script = [&]() -> asio::awaitable<bool> {
    // The 16-byte head fits easily, so this call succeeds; the overflow happens later in the
    // background task.
    util::Error err = co_await c->ReadHeadersAndPipeRingBuffer(16);
    EXPECT_FALSE(err) << err.Text();
    std::function<bool()> errorLogged = [&] {
      for (const auto& r : logged.Records()) {
        if (r.level == log::Level::Error) return true;
      }
      return false;
    };
    auto waited = co_await WaitFor(errorLogged, 4s, "an error line");
    co_return static_cast<bool>(waited);
  };
  auto sawError = RunFor(io, script(), 10s);
  ASSERT_TRUE(sawError);
  ASSERT_TRUE(*sawError);
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Error while pipe to ring buffer 2 short write\n");
  EXPECT_EQ(records[0].Field("connection"), c->Id());
  // Exactly full: the part of the last chunk that fitted was kept.
  EXPECT_EQ(c->Buffer()->Readable(), 1'000'000);

  std::string front(16, '\0');
  auto n = c->ReadFromRingBufferWithoutAdvance(asio::buffer(front));
  ASSERT_TRUE(n);
  // The oldest bytes survive, so overflow drops new data instead of overwriting the head.
  EXPECT_EQ(front, flood.substr(0, 16));
  c->Close();
  peer.close();
  io.run_for(1s);  // lets the abandoned write finish with its error
}

}  // namespace
}  // namespace bridge::conn
