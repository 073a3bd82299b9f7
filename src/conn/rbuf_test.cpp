/*
 * Checks the ring buffer with GoogleTest, mostly through tables of cases run against a fresh
 * buffer of capacity 10. Wrapped layouts are produced by first moving the start index with filler
 * that is written and consumed. The idle rule is stepped through with a hand-driven clock, so
 * elapsed times are exact to the millisecond. The asynchronous cases run a real io_context and use
 * real time, with a long idle time-out where a write must do the waking and a short one where the
 * rule must end the read.
 */
#include "conn/rbuf.hpp"

#include "support/toolkit.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RunFor;

// The result only points into s, so the text must live until the call that uses it returns.
std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string S(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// Reads up to n bytes and returns them as text, with the error.
std::pair<std::string, util::Error> ReadN(AtomicFixedSizeRingBuf& rb, std::size_t n, bool advance = true) {
  std::vector<std::uint8_t> dst(n);
  // Only the first got bytes of dst are real data; the rest is the vector's zero fill and is cut
  // off below.
  auto [got, err] = rb.ReadAndMaybeAdvance(dst, advance);
  return {std::string(dst.begin(), dst.begin() + got), err};
}

// Puts Beg at `beg` of an empty buffer by writing and consuming filler.
void MoveBegTo(AtomicFixedSizeRingBuf& rb, std::int64_t beg) {
  // A failed ASSERT returns from this helper only, not from the test that called it, and it needs
  // a function returning void.
  ASSERT_EQ(rb.Readable(), 0);
  const std::string filler(static_cast<std::size_t>(beg), '.');
  ASSERT_EQ(rb.Write(B(filler)).first, beg);
  // Advance leaves the time of the last read alone, so moving the start does not disturb the idle
  // time. On a fresh buffer of capacity 10 with beg 8, the next write starts at index 8 and wraps
  // after 2 bytes.
  rb.Advance(beg);
}

// Fn captures this, so the clock must outlive the buffer and must not move. The starting value
// must not be 0, because a last-read time of 0 switches the idle rule off.
struct FakeClock {
  std::int64_t now = 1'700'000'000'000;
  MillisClock Fn() {
    return [this] { return now; };
  }
};

TEST(AtomicFixedSizeRingBuf, WritesStoreWhatFits) {
  struct Case {
    std::string_view name;
    std::string before;  // written, then fully read, so the next write starts behind it
    std::string unread;  // written and left readable
    std::string write;
    std::int64_t wantN;
    bool wantShort;
    std::string wantContent;
    std::int64_t wantContig;
  };
  // In the last case the start is at 8 and "xy" fills indexes 8 and 9. The write then begins at
  // index 0 with 8 bytes free, so it stores "ABCDEFGH" and reports a short write, while the
  // contiguous part stays 2.
  const Case cases[] = {
      {"fits", "", "", "hello", 5, false, "hello", 5},
      {"longer than capacity", "", "", "0123456789abcde", 10, true, "0123456789", 10},
      {"full buffer", "", "0123456789", "x", 0, true, "0123456789", 10},
      {"partly full", "", "0123456", "abcde", 3, true, "0123456abc", 10},
      {"wraps to the front", "01234567", "", "ABCDE", 5, false, "ABCDE", 2},
      {"wraps and runs short", "01234567", "xy", "ABCDEFGHIJ", 8, true, "xyABCDEFGH", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFixedSizeRingBuf rb(10);
    MoveBegTo(rb, static_cast<std::int64_t>(c.before.size()));
    ASSERT_FALSE(rb.Write(B(c.unread)).second);
    auto [n, err] = rb.Write(B(c.write));
    EXPECT_EQ(n, c.wantN);
    EXPECT_EQ(err == ErrShortWrite(), c.wantShort);
    // Together with the comparison above, this shows that a write that fits returns no error of
    // another kind either.
    EXPECT_EQ(static_cast<bool>(err), c.wantShort);
    EXPECT_EQ(err.Text(), c.wantShort ? "short write" : "");
    EXPECT_EQ(rb.ContigLen(), c.wantContig);
    EXPECT_EQ(rb.Readable(), static_cast<std::int64_t>(c.wantContent.size()));
    // Asking for 64 bytes drains the buffer, so the length checks have to come first.
    EXPECT_EQ(ReadN(rb, 64).first, c.wantContent);
  }
}

TEST(AtomicFixedSizeRingBuf, WrappedDataIsSeenInTwoPartsAndLinearisedOnce) {
  AtomicFixedSizeRingBuf rb(10);
  // From index 8, "AB" lands at the end of the array and "CDE" at its front.
  MoveBegTo(rb, 8);
  ASSERT_EQ(rb.Write(B("ABCDE")).first, 5);
  EXPECT_EQ(rb.ContigLen(), 2);

  TwoBuffers tb = rb.BytesTwo();
  EXPECT_EQ(S(tb.First), "AB");
  EXPECT_EQ(S(tb.Second), "CDE");

  // This call changes the layout although it only hands out a view: the data moves to the other
  // array and the start becomes 0.
  ByteRun view = rb.Bytes(false);
  EXPECT_FALSE(view.IsCopy());
  EXPECT_EQ(S(view.Span()), "ABCDE");
  EXPECT_EQ(rb.ContigLen(), 5);  // now contiguous from index 0 of the other array
  EXPECT_EQ(S(rb.BytesTwo().Second), "");

  // Later writes continue behind the linearised bytes; a copy does not follow them.
  ByteRun copy = rb.Bytes(true);
  // The linearised bytes occupy indexes 0 to 4, so this write goes to 5 to 7 without wrapping.
  ASSERT_EQ(rb.Write(B("fgh")).first, 3);
  EXPECT_TRUE(copy.IsCopy());
  EXPECT_EQ(S(copy.Span()), "ABCDE");
  EXPECT_EQ(ReadN(rb, 64).first, "ABCDEfgh");
}

TEST(AtomicFixedSizeRingBuf, PeekDoesNotConsume) {
  AtomicFixedSizeRingBuf rb(10);
  // With the start at 7, "pee" sits before the wrap and "kaboo" after it, so the full peeks copy
  // both parts.
  MoveBegTo(rb, 7);
  ASSERT_EQ(rb.Write(B("peekaboo")).first, 8);
  EXPECT_EQ(ReadN(rb, 64, false).first, "peekaboo");
  EXPECT_EQ(ReadN(rb, 64, false).first, "peekaboo");
  // Three bytes fill the destination exactly at the wrap, so the copy from the front is skipped.
  EXPECT_EQ(ReadN(rb, 3, false).first, "pee");
  EXPECT_EQ(ReadN(rb, 64).first, "peekaboo");
  EXPECT_EQ(rb.Readable(), 0);
  // Empty but not ended: the read just above found data and restarted the idle time.
  EXPECT_EQ(ReadN(rb, 64), (std::pair<std::string, util::Error>{"", {}}));
}

TEST(AtomicFixedSizeRingBuf, AdvanceIsBoundedByReadable) {
  AtomicFixedSizeRingBuf rb(10);
  ASSERT_EQ(rb.Write(B("abcdef")).first, 6);
  // Zero and negative counts are ignored rather than moving the start backwards.
  rb.Advance(0);
  rb.Advance(-3);
  EXPECT_EQ(rb.Readable(), 6);
  rb.Advance(2);
  EXPECT_EQ(ReadN(rb, 1, false).first, "c");
  // Only 4 bytes are left here, since the peek consumed nothing, and the request is cut down to
  // them.
  rb.Advance(100);
  EXPECT_EQ(rb.Readable(), 0);
}

TEST(AtomicFixedSizeRingBuf, EndsTheStreamAfterMoreThanOneSecondWithoutAReadThatFoundData) {
  enum Op { kWrite, kRead, kPeek, kEmptyRead, kAdvanceAll, kReset, kWait };
  struct Step {
    Op op;
    std::int64_t arg = 0;  // milliseconds for kWait
    std::string wantData = {};
    bool wantEof = false;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  // The waits sit on both sides of the limit. A fresh buffer still reads as empty after 1000 ms
  // and ends at 1001, and after a read 900 + 101 does the same. In the write case 500 + 501 counts
  // from construction, because neither the write nor the advance restarts the idle time.
  const Case cases[] = {
      {"fresh buffer",
       {{kRead}, {kWait, 1000}, {kRead}, {kWait, 1}, {kRead, 0, "", true}, {kPeek, 0, "", true}}},
      {"idle after a read",
       {{kWrite, 0, "abc"},
        {kWait, 5000},
        {kRead, 0, "abc"},
        {kWait, 900},
        {kRead},
        {kWait, 101},
        {kRead, 0, "", true}}},
      {"a peek that finds data counts as a read",
       {{kWrite, 0, "abc"}, {kWait, 5000}, {kPeek, 0, "abc"}, {kAdvanceAll}, {kWait, 1000}, {kRead}}},
      {"a write does not delay the end",
       {{kRead}, {kWait, 500}, {kWrite, 0, "xy"}, {kAdvanceAll}, {kWait, 501}, {kRead, 0, "", true}}},
      {"data written after the end is still read",
       {{kWait, 2000}, {kRead, 0, "", true}, {kWrite, 0, "late"}, {kRead, 0, "late"}, {kRead}}},
      {"empty destination never ends the stream", {{kWait, 5000}, {kEmptyRead}}},
      {"reset keeps the idle time", {{kWait, 1500}, {kReset}, {kRead, 0, "", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is declared before the buffer because the constructor already reads it and the
    // buffer keeps a pointer to it.
    FakeClock clock;
    AtomicFixedSizeRingBuf rb(10, clock.Fn());
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      switch (s.op) {
        case kWrite:
          // For a write step, wantData is the input rather than an expected result.
          ASSERT_FALSE(rb.Write(B(s.wantData)).second);
          break;
        case kRead:
        // Reads and peeks share one check, since both report end of stream and both restart the
        // idle time when they find data.
        case kPeek: {
          auto [data, err] = ReadN(rb, 64, s.op == kRead);
          EXPECT_EQ(data, s.wantData);
          EXPECT_EQ(util::IsEof(err), s.wantEof);
          EXPECT_EQ(static_cast<bool>(err), s.wantEof);
          break;
        }
        case kEmptyRead:
          // An empty destination returns before the idle rule is looked at, so even a long wait
          // gives no end of stream.
          EXPECT_EQ(rb.Read({}), (CountAndError{0, {}}));
          break;
        case kAdvanceAll:
          rb.Advance(rb.Readable());
          break;
        case kReset:
          rb.Reset();
          break;
        case kWait:
          // Time moves only here, so steps between two waits happen at the same instant.
          clock.now += s.arg;
          break;
      }
    }
  }
}

TEST(AtomicFixedSizeRingBuf, AdoptReplacesTheContent) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::int64_t wantCapacity;
  };
  const Case cases[] = {
      {"longer than capacity", "0123456789ab", 12},
      {"shorter", "wxyz", 10},
      {"empty", "", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFixedSizeRingBuf rb(10);
    // Starting at 6 with old content shows that Adopt drops both: the start goes back to 0, and
    // the whole new content is contiguous.
    MoveBegTo(rb, 6);
    ASSERT_EQ(rb.Write(B("old")).first, 3);
    rb.Adopt(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(rb.Capacity(), c.wantCapacity);
    EXPECT_EQ(rb.Readable(), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(rb.ContigLen(), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(ReadN(rb, 64).first, c.bytes);
    // The buffer keeps working as a ring of the new capacity.
    const std::string fill(static_cast<std::size_t>(c.wantCapacity) + 1, 'z');
    // One byte more than fits is offered, so the count must equal the capacity. After "wxyz" was
    // read the start is at 4, so this write also wraps, with 6 bytes and then 4.
    EXPECT_EQ(rb.Write(B(fill)).first, c.wantCapacity);
  }
}

TEST(AtomicFixedSizeRingBuf, AdvanceBytesTwoConsumesAnUnchangedView) {
  AtomicFixedSizeRingBuf rb(10);
  MoveBegTo(rb, 8);
  ASSERT_EQ(rb.Write(B("ABCDE")).first, 5);
  TwoBuffers tb = rb.BytesTwo();
  ASSERT_EQ(rb.Write(B("fg")).first, 2);  // appending leaves the front as it was
  // The fresh view is "AB" and "CDEfg". Its parts begin as those of tb do, so exactly the 5 viewed
  // bytes are consumed.
  EXPECT_FALSE(rb.AdvanceBytesTwo(tb));
  EXPECT_EQ(ReadN(rb, 64).first, "fg");
  // A default view has length 0 and succeeds without any comparison.
  EXPECT_FALSE(rb.AdvanceBytesTwo(TwoBuffers{}));
}

// Each case is built to pass the checks before the one it aims at, so the exact error text shows
// which check fired.
TEST(AtomicFixedSizeRingBuf, AdvanceBytesTwoReportsStaleViewsAndConsumesNothing) {
  struct Case {
    std::string_view name;
    std::function<TwoBuffers(AtomicFixedSizeRingBuf&)> arrange;  // returns the stale view
    std::string wantError;
  };
  const Case cases[] = {
      {"more than readable",
       [](AtomicFixedSizeRingBuf& rb) {
         rb.Write(B("abcde"));
         TwoBuffers tb = rb.BytesTwo();
         rb.Advance(2);
         return tb;
       },
       "tblen was 5, and this was greater than b.readerable = 3. Usage error detected and data loss may have "
       "occurred (available data appears to have shrunken out from under us!)."},
      {"first part changed",
       [](AtomicFixedSizeRingBuf& rb) {
         // Dropping 2 bytes and adding 2 keeps the length at 5, so the length check passes and the
         // first byte, 'a' against 'c', decides.
         rb.Write(B("abcde"));
         TwoBuffers tb = rb.BytesTwo();
         rb.Advance(2);
         rb.Write(B("xy"));
         return tb;
       },
       "slice contents of First have changed out from under us!: 'abcde' vs 'cdexy'"},
      {"first part shorter now",
       [](AtomicFixedSizeRingBuf& rb) {
         // The repeated 'A' gets past the first-byte check after one byte is consumed, and "w"
         // brings the length back to 5. What differs is the length of First, now 1 instead of 2.
         MoveBegTo(rb, 8);
         rb.Write(B("AAxyz"));
         TwoBuffers tb = rb.BytesTwo();  // First "AA", Second "xyz"
         rb.Advance(1);
         rb.Write(B("w"));
         return tb;
       },
       "slice contents of Second have changed out from under us! tbnow.First length(1) is less than "
       "tb.First(2."},
      {"second part gone after linearising",
       [](AtomicFixedSizeRingBuf& rb) {
         MoveBegTo(rb, 8);
         // After linearising, First holds all of "ABCDE". It still begins with 'A' and is not
         // shorter, so the empty Second is what gives the view away.
         rb.Write(B("ABCDE"));
         TwoBuffers tb = rb.BytesTwo();
         (void)rb.Bytes(false);
         return tb;
       },
       "slice contents of Second have changed out from under us! tbnow.Second is empty, but tb.Second was "
       "not"},
      {"second part changed",
       [](AtomicFixedSizeRingBuf& rb) {
         MoveBegTo(rb, 8);
         rb.Write(B("AAbcd"));
         TwoBuffers tb = rb.BytesTwo();  // views into the first array
         (void)rb.Bytes(false);          // the data moves to the other array
         // The start goes from 0 to 5, and the filler takes it to 8. All of these writes go to the
         // second array, so the old view still shows "bcd" while the fresh one has "qrs".
         rb.Advance(5);
         MoveBegTo(rb, 3);  // Beg back at 8, wrapping again in the other array
         rb.Write(B("AAqrs"));
         return tb;
       },
       "slice contents of Second have changed out from under us!: 'bcd' vs 'qrs'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFixedSizeRingBuf rb(10);
    TwoBuffers tb = c.arrange(rb);
    // Taken after arrange has changed the buffer, so the later comparison covers only what
    // AdvanceBytesTwo did.
    const std::int64_t before = rb.Readable();
    util::Error err = rb.AdvanceBytesTwo(tb);
    EXPECT_EQ(err.Text(), c.wantError);
    EXPECT_EQ(rb.Readable(), before);
    // The mutex was released: the buffer still answers.
    EXPECT_EQ(rb.Write(B("")).first, 0);
  }
}

TEST(AtomicFixedSizeRingBuf, RejectsANonPositiveCapacity) {
  EXPECT_THROW(AtomicFixedSizeRingBuf(0), std::invalid_argument);
  EXPECT_THROW(AtomicFixedSizeRingBuf(-1), std::invalid_argument);
}

// An idle time-out no test waits out: a read that ends did not end by the idle rule.
constexpr std::int64_t kHourMillis = 3'600'000;

TEST(AtomicFixedSizeRingBufAsync, ReadAsyncWakesOnAWriteFromAnotherCoroutine) {
  asio::io_context io;
  auto rb = NewAtomicFixedSizeRingBuf(100, kHourMillis);
  // The timer runs on the same io_context as the read, so its handler can only write while the
  // read is suspended.
  asio::steady_timer later(io, 100ms);
  later.async_wait([&](auto) { rb->Write(B("late bytes")); });
  std::vector<std::uint8_t> dst(64);
  auto got = RunFor(io, rb->ReadAsync(dst), 2s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second);
  EXPECT_EQ(std::string(dst.begin(), dst.begin() + got->first), "late bytes");
}

TEST(AtomicFixedSizeRingBufAsync, ReadAsyncWakesOnAWriteFromAnotherThread) {
  asio::io_context io;
  auto rb = NewAtomicFixedSizeRingBuf(100, kHourMillis);
  // The thread holds its own shared_ptr, which keeps the buffer alive for its write.
  std::thread writer([rb] {
    std::this_thread::sleep_for(100ms);
    rb->Write(B("from a thread"));
  });
  std::vector<std::uint8_t> dst(64);
  auto got = RunFor(io, rb->ReadAsync(dst), 2s);
  // The join comes before the ASSERT, because a failed ASSERT returns, and destroying a thread
  // that is still joinable ends the program.
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(dst.begin(), dst.begin() + got->first), "from a thread");
}

TEST(AtomicFixedSizeRingBufAsync, ReadAsyncEndsTheStreamWhenTheIdleTimeOutPassedSinceTheLastRead) {
  asio::io_context io;
  constexpr std::int64_t kIdle = 30;
  // The wall clock, watched: every reading the buffer takes, and the last one.
  int readings = 0;
  std::int64_t last = 0;
  // The lambda captures local variables by reference, so they are declared before the buffer that
  // calls it.
  MillisClock watched = [&] {
    ++readings;
    return last = WallClockMillis();
  };
  AtomicFixedSizeRingBuf rb(100, watched, kIdle);
  rb.Write(B("x"));
  std::vector<std::uint8_t> dst(64);
  auto first = RunFor(io, rb.ReadAsync(dst), 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1);
  // Data was already there, so this read looked at the clock once, and that reading is the
  // buffer's last-read time.
  const std::int64_t lastRead = last;
  // An io_context that has run out of work stays stopped until restart is called.
  io.restart();
  readings = 0;
  auto second = RunFor(io, rb.ReadAsync(dst), 2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 0);
  EXPECT_TRUE(util::IsEof(second->second));
  // Ended by the rule, on the buffer's own clock, after one wait that lasted until then, not
  // by looking again and again.
  EXPECT_GT(last - lastRead, kIdle);
  // One reading finds the buffer empty and one after the wait ends the stream. The third allows
  // for a timer that fires slightly before the wall clock passes the limit.
  EXPECT_LE(readings, 3);
}

}  // namespace
}  // namespace bridge::conn
