// The message connection carried in HTTP/2 exchanges: the batch format, the answering role
// polled by hand over loopback, and both roles end to end with framed control messages.

#include "http2/message_conn.hpp"

#include "http2/polling/pool.hpp"
#include "http2/polling/transport.hpp"
#include "msg/frame.hpp"
#include "support/conn_doubles.hpp"
#include "support/http2_polls.hpp"
#include "support/recording_sink.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge::http2 {
namespace {

using namespace h2testing;
using log::testing::RecordGlobalLog;
using Chunks = std::vector<std::string>;
using namespace std::string_literals;

// The bytes count up from seed and start over after 251 of them, wrapping past the range of char,
// so the data is binary and not just printable text. Since 251 shares no factor with the usual
// power-of-two block sizes, a block repeated or dropped inside a long chunk shows up in a
// comparison. Different seeds give different first bytes, which the tests use to tell chunks apart
// and to sort them.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

// Builds the expected wire text with the same encoder the connection uses; WireForm pins that
// encoder to literal text. The views borrow from chunks, so chunks must live until EncodeBatch
// returns.
std::string Batch(const Chunks& chunks) {
  std::vector<std::string_view> views(chunks.begin(), chunks.end());
  return EncodeBatch(views);
}

// Checks both directions against fixed text: encoding must give exactly want, and decoding want
// must give the chunks back.
TEST(Http2Batch, WireForm) {
  struct Case {
    const char* name;
    Chunks chunks;
    std::string want;
  };
  // One byte needs two padding signs, two bytes need one, three need none, and an empty chunk
  // stays an empty string. The binary case begins with a zero byte, so it needs the explicit
  // length 5. Its bytes 00 ff fe 3e 3f encode to text with both '/' and '+', the two characters
  // that tell the standard alphabet from the URL one.
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"padding of each length", {"a", "ab", "abc", ""}, R"(["YQ==","YWI=","YWJj",""])"},
      {"all byte values", {std::string("\x00\xff\xfe\x3e\x3f", 5)}, R"(["AP/+Pj8="])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Batch(c.chunks), c.want);
    auto back = DecodeBatch(c.want);
    // Ends the test on a failed decode, because the next line reads the value.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.chunks);
  }
}

// Runs each body through both decoders. DecodeBatch wants one value and nothing but white space
// after it; DecodeFirstBatch stops after the first value. For "[] []" the first reports the second
// '[' as an error, while the other returns an empty batch.
TEST(Http2Batch, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    Chunks want;
    std::string wantError;       // of the answering side: one value exactly
    std::string wantFirstError;  // of the polling side: the first value
  };
  // A null body is an empty batch, and a null element is an empty chunk. The two decoders word a
  // body that ends early differently: with no input at all, one says "unexpected end of JSON
  // input" and the other "EOF". Base64 offsets count within the element's own text, so in
  // "YQ==YQ==" the first byte after the padding is byte 4.
  const Case cases[] = {
      {"empty array", "[]", {}, "", ""},
      {"null", "null", {}, "", ""},
      {"white space around", " \n[ \"YQ==\" , null ]\t", {"a", ""}, "", ""},
      {"escaped string", R"(["\u0059Q=="])", {"a"}, "", ""},
      {"line breaks inside Base64", "[\"YW\\nJj\"]", {"abc"}, "", ""},
      {"trailing value", "[] []", {}, "invalid character '[' after top-level value", ""},
      {"trailing text", "[\"YQ==\"]hello", {"a"}, "invalid character 'h' after top-level value", ""},
      {"not JSON",
       "hello",
       {},
       "invalid character 'h' looking for beginning of value",
       "invalid character 'h' looking for beginning of value"},
      {"missing comma",
       R"(["YQ==" "YQ=="])",
       {},
       "invalid character '\"' after array element",
       "invalid character '\"' after array element"},
      {"nothing", "", {}, "unexpected end of JSON input", "EOF"},
      {"cut short", "[\"YQ", {}, "unexpected end of JSON input", "unexpected EOF"},
      {"object",
       "{}",
       {},
       "json: cannot unmarshal object into Go value of type [][]uint8",
       "json: cannot unmarshal object into Go value of type [][]uint8"},
      {"number element",
       "[1]",
       {},
       "json: cannot unmarshal number into Go value of type []uint8",
       "json: cannot unmarshal number into Go value of type []uint8"},
      {"missing padding",
       R"(["YQ"])",
       {},
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      {"URL alphabet",
       R"(["_w=="])",
       {},
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      {"bytes after padding",
       R"(["YQ==YQ=="])",
       {},
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = DecodeBatch(c.body);
    EXPECT_EQ(ErrText(one), c.wantError);
    // The value is compared when this decoder accepts the body. In the rows with trailing data it
    // refuses, and want then serves the other decoder alone.
    if (one) {
      EXPECT_EQ(*one, c.want);
    }
    auto first = DecodeFirstBatch(c.body);
    EXPECT_EQ(ErrText(first), c.wantFirstError);
    if (first) {
      EXPECT_EQ(*first, c.want);
    }
  }
}

// The limit counts the chunks' raw bytes, not their Base64 form: 5000 + 5000 is taken whole
// although it encodes to more than 13000 characters.
TEST(Http2Batch, SelectionTakesWholeChunksUpToTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t wantTaken;
  };
  // With a limit of 10000, 6000 + 3000 makes 9000 and the next 2000 would make 11000, so two are
  // taken. After 9000 and a refused 2000 the selection ends, although the 10 behind them would
  // fit; skipping ahead would reorder the stream. A first chunk above the limit is taken anyway,
  // since it could otherwise never leave the list.
  const Case cases[] = {
      {"empty list", {}, 0},
      {"all fit", {10, 20, 30}, 3},
      {"stops before the chunk that would pass the limit", {6000, 3000, 2000}, 2},
      {"exactly the limit", {5000, 5000, 1}, 2},
      {"a later small chunk does not jump the queue", {9000, 2000, 10}, 1},
      {"an oversized first chunk goes alone", {12000, 10}, 1},
      {"an oversized chunk waits behind others", {10, 12000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkList list;
    for (auto n : c.sizes) list.emplace_back(n, 'x');
    auto sel = limitBufferBodySize(list, maxBufferBodySize);
    EXPECT_EQ(sel.Taken, c.wantTaken);
    // Must stop the test on a mismatch, as the loop below indexes both lists up to Taken.
    ASSERT_EQ(sel.Batch.size(), c.wantTaken);
    // Comparing addresses shows that the batch refers to the chunks in the list and holds no
    // copies. Whoever uses a selection must therefore leave those chunks in place until the batch
    // has been encoded.
    for (std::size_t i = 0; i < sel.Taken; ++i) EXPECT_EQ(sel.Batch[i].data(), list[i].data());
  }
}

// The answering role served by our HTTP/2 server; Client polls it by hand.
struct Answering {
  std::shared_ptr<Http2Conn> Conn;
  std::unique_ptr<Http2Client> Client;
  std::unique_ptr<Http2Server> Server;
  std::shared_ptr<Task<util::Error>> ClientRun, ServerRun;

  // Waits until both Run coroutines have ended, because they work on the Client and Server objects
  // that this struct owns. Call it last in a test, before the struct goes out of scope.
  asio::awaitable<void> Stop() {
    Client->Close();
    Server->Close();
    std::function<bool()> pred1 = [&] { return ClientRun->Done && ServerRun->Done; };
    auto ended = co_await WaitFor(pred1);
    EXPECT_TRUE(ended);
  }
};

// Everything shares the caller's executor, which Http2Conn requires of the coroutines that use it.
// Client and Server sit behind unique_ptr, so they keep their addresses when the struct is
// returned, and the Run coroutines already spawned on them stay valid.
asio::awaitable<Answering> StartAnswering() {
  auto ex = co_await asio::this_coro::executor;
  auto sockets = co_await ConnectedSockets();
  Answering a;
  a.Conn = std::make_shared<Http2Conn>(ex);
  a.Conn->InitClientConnection();
  a.Client = std::make_unique<Http2Client>(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
  a.Server = std::make_unique<Http2Server>(
      std::make_shared<conn::TcpStream>(std::move(sockets.Server)), Http2ServerSettings{},
      [c = a.Conn](std::shared_ptr<Http2ResponseWriter> w, std::shared_ptr<Http2Request> r) {
        return c->ServeClient(std::move(w), std::move(r));
      });
  a.ClientRun = Spawn(ex, a.Client->Run());
  a.ServerRun = Spawn(ex, a.Server->Run());
  co_return a;
}

// Write just queues, so this finishes without any poll taking place. Both parameters are
// references, so await it at once and keep the chunks alive until it ends.
asio::awaitable<void> WriteAll(Http2Conn& c, const Chunks& chunks) {
  for (const auto& chunk : chunks) {
    auto n = co_await c.Write(asio::buffer(chunk));
    // EXPECT and not ASSERT: the ASSERT macros contain a plain return, which a coroutine does not
    // allow. That is why checks in these coroutines are followed by an if before the value is
    // used.
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, chunk.size());
    }
  }
}

TEST(Http2Conn, AnsweringRoleHandsOutItsWriteListInBatches) {
  RunTest([]() -> asio::awaitable<void> {
    auto a = co_await StartAnswering();
    EXPECT_EQ(a.Conn->Id(), "http2-client:");
    EXPECT_EQ(a.Conn->GetType(), "http2-client");

    // With nothing to send the answer is still status 200 with an empty array, not an empty body,
    // which the decoders would refuse.
    auto empty = co_await Poll(*a.Client, "[]");
    EXPECT_EQ(empty.Status, 200);
    EXPECT_EQ(empty.Body ? *empty.Body : empty.Body.error().Text(), "[]");

    // Sizes chosen to hit each way a batch can end: 6000 + 3000 leaves no room for 2000, 2000
    // cannot be joined by 12000, 12000 is over the limit by itself, and 8 is what remains. The
    // fifth poll then finds the list empty.
    const Chunks chunks = {Pattern(6000, 'a'), Pattern(3000, 'b'), Pattern(2000, 'c'), Pattern(12000, 'd'),
                           Pattern(8, 'e')};
    co_await WriteAll(*a.Conn, chunks);
    // Each answer is the longest run that fits in 10000 bytes; the oversized chunk goes alone.
    const std::vector<Chunks> wantAnswers = {
        {chunks[0], chunks[1]}, {chunks[2]}, {chunks[3]}, {chunks[4]}, {}};
    for (const auto& want : wantAnswers) {
      // Each poll brings an empty batch, so what changes between the answers is the write list
      // alone.
      auto got = co_await Poll(*a.Client, "[]");
      EXPECT_EQ(got.Status, 200);
      EXPECT_TRUE(got.Body && *got.Body == Batch(want)) << (got.Body ? *got.Body : got.Body.error().Text());
    }
    co_await a.Stop();
  });
}

// A chunk is read whole or not at all, so a caller must offer a buffer at least as large as the
// next chunk.
TEST(Http2Conn, ReadReturnsEachReceivedChunkWhole) {
  RunTest([]() -> asio::awaitable<void> {
    auto a = co_await StartAnswering();
    const std::string poll = Batch(Chunks{"12345678"s, "ab"s});
    auto got = co_await Poll(*a.Client, poll);
    EXPECT_EQ(got.Status, 200);
    // Poll has returned with the answer, so the batch it carried is already in the read list and
    // no wait is needed here.
    EXPECT_EQ(a.Conn->ReadQueued(), 2u);

    std::string buf(4, '\0');
    auto short1 = co_await a.Conn->Read(asio::buffer(buf));
    EXPECT_EQ(ErrText(short1), "can not copy from buffer");
    // The failed read still copied as much as fitted. A caller must not take the buffer's contents
    // as data received, since the same bytes come again with the next successful read.
    EXPECT_EQ(buf, "1234");
    auto short2 = co_await a.Conn->Read(asio::buffer(buf));  // the chunk is still there, whole
    EXPECT_FALSE(short2);
    // Eight bytes is exactly the chunk's size, the smallest buffer that is accepted.
    buf.assign(8, '\0');
    auto whole = co_await a.Conn->Read(asio::buffer(buf));
    EXPECT_TRUE(whole && *whole == 8u);
    EXPECT_EQ(buf, "12345678");
    // A larger buffer still gets one chunk only.
    buf.assign(100, '\0');
    auto next = co_await a.Conn->Read(asio::buffer(buf));
    EXPECT_TRUE(next && *next == 2u);
    EXPECT_EQ(buf.substr(0, 2), "ab");
    co_await a.Stop();
  });
}

// A read poll no test waits out: a read that ends did not end by its poll.
constexpr Http2ConnTimings kNoReadPoll{.ReadPoll = std::chrono::hours(1)};

// Reduces a read to an error, so tests can compare one text. Data counts as a failure too: it
// gives "read returned data", which cannot be mistaken for "connection closed". The buffer and the
// shared_ptr live in this coroutine's frame and so last as long as the pending read.
asio::awaitable<util::Error> ReadOnce(std::shared_ptr<Http2Conn> c) {
  std::string buf(16, '\0');
  auto n = co_await c->Read(asio::buffer(buf));
  co_return n ? util::Error{"read returned data"} : n.error();
}

TEST(Http2Conn, CloseWakesAWaitingReaderAndStopsReadsAndWrites) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Polls that find the list empty keep the reader waiting.
    auto polling = std::make_shared<Http2Conn>(ex, Http2ConnTimings{.ReadPoll = 1ms});
    polling->InitClientConnection();
    auto pollingReader = Spawn(ex, ReadOnce(polling));
    // Two empty polls prove that the reader went round its wait at least once and did not return
    // after the first empty look.
    std::function<bool()> polledTwice = [polling] { return polling->EmptyReadPolls() >= 2; };
    auto polled = co_await WaitFor(polledTwice);
    EXPECT_TRUE(polled) << polled.Text();
    EXPECT_FALSE(pollingReader->Done);
    EXPECT_FALSE(polling->Close());
    std::function<bool()> pollingDone = [&] { return pollingReader->Done; };
    auto pollingWoke = co_await WaitFor(pollingDone);
    EXPECT_TRUE(pollingWoke);
    EXPECT_EQ(pollingReader->Result.Text(), "connection closed");

    // Close itself wakes the reader: its next poll is an hour away.
    auto c = std::make_shared<Http2Conn>(ex, kNoReadPoll);
    c->InitClientConnection();
    auto reader = Spawn(ex, ReadOnce(c));
    co_await asio::post(ex, asio::use_awaitable);  // the reader runs up to its wait first
    EXPECT_FALSE(reader->Done);
    // Shows that no poll has run out yet, so a wake-up after this point comes from Close.
    EXPECT_EQ(c->EmptyReadPolls(), 0u);
    EXPECT_FALSE(c->Close());
    std::function<bool()> pred2 = [&] { return reader->Done; };
    // One second is far below the hour of the read poll, so a Close that failed to signal would
    // fail here.
    auto woke = co_await WaitFor(pred2, 1s);
    EXPECT_TRUE(woke) << woke.Text();
    EXPECT_EQ(reader->Result.Text(), "connection closed");

    std::string buf(4, '\0');
    auto r = co_await c->Read(asio::buffer(buf));
    EXPECT_EQ(ErrText(r), "connection closed");
    auto w = co_await c->Write(asio::buffer("x", 1));
    EXPECT_EQ(ErrText(w), "connection closed");
    EXPECT_FALSE(c->CloseRead());  // a second close is harmless
  });
}

TEST(Http2Conn, CancellingTheAwaitingCoroutineEndsARead) {
  RunTest([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Http2Conn>(ex, kNoReadPoll);
    c->InitClientConnection();
    // Passing the connection as a parameter copies the shared_ptr into the coroutine frame, where
    // it outlasts the read.
    auto read = [](std::shared_ptr<Http2Conn> conn) -> asio::awaitable<util::Error> {
      std::string buf(8, '\0');
      auto n = co_await conn->Read(asio::buffer(buf));
      co_return n ? util::Error{"read returned data"} : n.error();
    };
    const auto start = std::chrono::steady_clock::now();
    // The || operator cancels the side that loses and then waits for it to finish. A Read that
    // ignored cancellation would hold this line until its hour-long poll ended, and the elapsed
    // time below would give it away.
    auto first = co_await (read(c) || Sleep(120ms));
    EXPECT_EQ(first.index(), 1u);  // the timer won, and the read gave up
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Cancelling ends the one read; the connection stays open for others.
    EXPECT_FALSE(c->IsClosed());
  });
}

TEST(Http2Conn, APollAfterCloseIsStillAnswered) {
  RunTest([]() -> asio::awaitable<void> {
    auto a = co_await StartAnswering();
    const Chunks left = {"left"s, "behind"s};
    const std::string late = Batch(Chunks{"late"s});
    co_await WriteAll(*a.Conn, left);
    // Close leaves the write list alone, so chunks accepted before it can still go out with a
    // later poll.
    a.Conn->Close();
    auto got = co_await Poll(*a.Client, late);
    EXPECT_EQ(got.Status, 200);
    // The two chunks add up to 10 bytes, so one answer carries them both.
    EXPECT_EQ(got.Body ? *got.Body : got.Body.error().Text(), Batch(Chunks{"left"s, "behind"s}));
    EXPECT_EQ(a.Conn->WriteQueued(), 0u);
    EXPECT_EQ(a.Conn->ReadQueued(), 1u);  // queued though nobody will read it
    co_await a.Stop();
  });
}

TEST(Http2Conn, APollThatIsNotABatchClosesTheConnection) {
  RecordGlobalLog logs;  // before set-up: the connection logger is a child of the global one
  RunTest([&]() -> asio::awaitable<void> {
    auto a = co_await StartAnswering();
    const Chunks kept = {"kept"s};
    co_await WriteAll(*a.Conn, kept);
    auto got = co_await Poll(*a.Client, "hello");
    EXPECT_FALSE(got.Body);
    // The handler resets the stream instead of ending the body, so the peer sees a failed exchange
    // and cannot mistake it for an empty batch.
    EXPECT_EQ(ErrText(got.Body), "http2: stream reset: INTERNAL_ERROR");
    EXPECT_TRUE(a.Conn->IsClosed());
    EXPECT_EQ(a.Conn->WriteQueued(), 1u);  // an aborted poll sends nothing

    std::string buf(8, '\0');
    auto r = co_await a.Conn->Read(asio::buffer(buf));
    EXPECT_EQ(ErrText(r), "connection closed");
    auto w = co_await a.Conn->Write(asio::buffer("x", 1));
    EXPECT_EQ(ErrText(w), "connection closed");
    // The next poll still gets what was left.
    auto next = co_await Poll(*a.Client, "[]");
    // The chunk leaves the write list with a poll that succeeds, so the failed one before did not
    // lose it.
    EXPECT_EQ(next.Body ? *next.Body : next.Body.error().Text(), Batch(Chunks{"kept"s}));
    co_await a.Stop();
  });
  std::vector<std::pair<log::Level, std::string>> lines;
  for (const auto& rec : logs.Records()) {
    // Keeps the records of this connection's logger and drops those of other parts that log during
    // the test.
    if (rec.Field("connection") == "http2-client:") lines.emplace_back(rec.level, rec.message);
  }
  const std::vector<std::pair<log::Level, std::string>> want = {
      {log::Level::Error,
       "Can not unmarshal HTTP2 body invalid character 'h' looking for beginning of value"}};
  // Compares the whole list, so an additional line from closing the connection would fail the test
  // as well as a missing one.
  EXPECT_EQ(lines, want);
}

// An exchange picks its batch, writes it and takes it off the list, with waits in between. Without
// the lock held across all of that, a second poll could pick the same front chunk.
TEST(Http2Conn, ConcurrentPollsNeverHandOutAChunkTwice) {
  RunTest([]() -> asio::awaitable<void> {
    auto a = co_await StartAnswering();
    // Oversized chunks, each sent alone: an answer this large makes the handler wait while
    // writing it, after it chose its batch.
    const Chunks chunks = {Pattern(300000, 'a'), Pattern(300000, 'b'), Pattern(300000, 'c')};
    co_await WriteAll(*a.Conn, chunks);
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Task<PollAnswer>>> polls;
    for (int i = 0; i < 3; ++i) {
      // Each poll delivers a chunk of its own, "0" to "2", so the read list can be counted at the
      // end.
      Chunks mine(1, std::string(1, char('0' + i)));
      // Bodies that arrive slowly keep each handler waiting while the others start.
      polls.push_back(Spawn(ex, Poll(*a.Client, Batch(mine), "abc", 30ms)));
    }
    std::function<bool()> pred3 = [&] { return polls[0]->Done && polls[1]->Done && polls[2]->Done; };
    auto done = co_await WaitFor(pred3);
    EXPECT_TRUE(done);
    Chunks delivered;
    for (auto& p : polls) {
      EXPECT_TRUE(p->Result.Body) << ErrText(p->Result.Body);
      if (!p->Result.Body) continue;
      auto got = DecodeBatch(*p->Result.Body);
      EXPECT_TRUE(got);
      if (!got) continue;
      // A chunk of 300000 bytes is far above the limit, so three polls are needed for three
      // chunks.
      EXPECT_EQ(got->size(), 1u);
      delivered.insert(delivered.end(), got->begin(), got->end());
    }
    // Concurrent polls may be served in any order. The chunks begin with 'a', 'b' and 'c', so
    // sorting brings back the order of the original list.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_TRUE(delivered == chunks) << "a chunk was lost or handed out twice";
    EXPECT_EQ(a.Conn->ReadQueued(), 3u);
    co_await a.Stop();
  });
}

// Writes land while an exchange is under way. What an exchange removes must be exactly the chunks
// it picked, not whatever is in the list when it ends.
TEST(Http2Conn, WritesDuringExchangesAreSentOnceAndInOrder) {
  RunTest([]() -> asio::awaitable<void> {
    auto a = co_await StartAnswering();
    auto ex = co_await asio::this_coro::executor;
    // Every fifth chunk is oversized, so its answer is large enough to make the handler wait
    // while writing it, after it chose its batch; the others land while a poll body trickles in.
    Chunks written;
    for (int i = 0; i < 40; ++i) {
      // The number in front makes all chunks distinct, so a swap or a repeat is visible even
      // between chunks of equal size. Chunks 0, 5, 10 and so on up to 35 are the oversized ones,
      // eight in all.
      written.push_back(std::to_string(i) + ":" + Pattern(i % 5 == 0 ? 200000 : 100, 'a'));
    }
    bool writerDone = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (const auto& chunk : written) {
            auto n = co_await a.Conn->Write(asio::buffer(chunk));
            EXPECT_TRUE(n);
            co_await Sleep(1ms);
          }
          writerDone = true;
        },
        asio::detached);
    Chunks delivered;
    // The bound turns a list that never drains into a failed test instead of an endless one.
    for (int polls = 0; polls < 1000; ++polls) {
      // Must be read before the poll. Read afterwards, it could turn true through a chunk written
      // after this poll chose an empty batch; the loop would then stop with that chunk still
      // queued.
      const bool last = writerDone;
      auto got = co_await Poll(*a.Client, "[]", "abc", 3ms);
      EXPECT_TRUE(got.Body) << ErrText(got.Body);
      if (!got.Body) break;
      auto chunks = DecodeBatch(*got.Body);
      EXPECT_TRUE(chunks);
      if (!chunks) break;
      delivered.insert(delivered.end(), chunks->begin(), chunks->end());
      // An empty answer alone proves nothing while the writer is still running, as the poll may
      // just have been quicker than the next write.
      if (last && chunks->empty()) break;
    }
    EXPECT_TRUE(writerDone);
    EXPECT_EQ(delivered.size(), written.size());
    EXPECT_TRUE(delivered == written) << "a chunk was lost, reordered or sent twice";
    EXPECT_EQ(a.Conn->WriteQueued(), 0u);
    co_await a.Stop();
  });
}

// The upgraded control connection as the bridge client serves it: routing by the tunnel
// header, and the end of the HTTP/2 service closing the message connection.
TEST(Http2Conn, ServeMessageConnectionRoutesRequestsAndClosesWhenTheServiceEnds) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sockets = co_await ConnectedSockets();
    auto c = std::make_shared<Http2Conn>(ex);
    c->InitClientConnection();
    int tunnels = 0;
    Http2Handler tunnel = [&](std::shared_ptr<Http2ResponseWriter> w,
                              std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
      ++tunnels;
      co_await w->Write(asio::buffer(std::string("tunnel")));
    };
    auto served =
        Spawn(ex, ServeMessageConnection(std::make_shared<conn::TcpStream>(std::move(sockets.Server)), c,
                                         Http2ServerSettings{}, ControlRequestRouter(c, tunnel)));
    Http2Client client(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
    auto clientRun = Spawn(ex, client.Run());

    struct Case {
      Http2Headers headers;
      std::string wantBody;
    };
    // The header value is compared exactly: "TRUE" and an empty value count as polls, just like a
    // missing header.
    const Case cases[] = {
        {{}, "[]"},
        {{{"X-REQUEST-CONNECTION-HEADER", "true"}}, "tunnel"},
        {{{"X-REQUEST-CONNECTION-HEADER", "TRUE"}}, "[]"},
        {{{"X-REQUEST-CONNECTION-HEADER", ""}}, "[]"},
    };
    int n = 0;
    for (const auto& tc : cases) {
      SCOPED_TRACE(n);
      // The body carries the case's number, so the read list later shows which requests reached
      // the message connection.
      const std::string poll = Batch(Chunks{std::to_string(n++)});
      auto got = co_await Poll(client, poll, "abc", 0ms, tc.headers);
      EXPECT_EQ(got.Status, 200);
      EXPECT_EQ(got.Body ? *got.Body : got.Body.error().Text(), tc.wantBody);
    }
    EXPECT_EQ(tunnels, 1);
    std::string buf(8, '\0');
    // Number 1 is missing because that request went to the tunnel handler, which does not pass its
    // body to the connection.
    for (const char* want : {"0", "2", "3"}) {
      auto r = co_await c->Read(asio::buffer(buf));
      EXPECT_TRUE(r && buf.substr(0, *r) == want) << ErrText(r);
    }

    auto reader = Spawn(ex, [c]() -> asio::awaitable<util::Error> {
      std::string b(8, '\0');
      auto r = co_await c->Read(asio::buffer(b));
      co_return r ? util::Error{"read returned data"} : r.error();
    }());
    // The reader has polled an empty list more than once, and still waits.
    std::function<bool()> polledTwice = [c] { return c->EmptyReadPolls() >= 2; };
    auto polled = co_await WaitFor(polledTwice);
    EXPECT_TRUE(polled) << polled.Text();
    EXPECT_FALSE(reader->Done);
    client.Close();  // the peer goes away: no poll can come any more
    // The end travels in a chain: the client closes, the server's Run ends, ServeMessageConnection
    // closes the message connection, and that wakes the reader. All three tasks have to finish.
    std::function<bool()> pred4 = [&] { return reader->Done && served->Done && clientRun->Done; };
    auto ended = co_await WaitFor(pred4);
    EXPECT_TRUE(ended);
    EXPECT_EQ(reader->Result.Text(), "connection closed");
    EXPECT_TRUE(c->IsClosed());
  });
}

// Both roles on the two ends of one loopback connection: the polling role drives exchanges
// over a pool entry on Bridge, the answering role is served by our HTTP/2 server.
struct BothRoles {
  std::shared_ptr<Http2Conn> Answer, Polling;
  std::unique_ptr<Http2Server> Server;
  std::shared_ptr<Task<util::Error>> ServerRun;
  std::shared_ptr<ConnectionPool> Pool;
  std::shared_ptr<conn::LoggedConn> Bridge;

  void Stop() {
    Polling->Close();
    Answer->Close();
    Server->Close();
  }
};

// A handler passed in takes the place of the answering connection, which then receives no polls.
// The timings apply to the polling side alone; Answer keeps the defaults.
asio::awaitable<BothRoles> StartBoth(Http2Handler handler = nullptr, Http2ConnTimings pollingTimings = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto sockets = co_await ConnectedSockets();
  BothRoles b;
  b.Answer = std::make_shared<Http2Conn>(ex);
  b.Answer->InitClientConnection();
  if (!handler) {
    handler = [c = b.Answer](std::shared_ptr<Http2ResponseWriter> w, std::shared_ptr<Http2Request> r) {
      return c->ServeClient(std::move(w), std::move(r));
    };
  }
  b.Server = std::make_unique<Http2Server>(std::make_shared<conn::TcpStream>(std::move(sockets.Server)),
                                           Http2ServerSettings{}, std::move(handler));
  b.ServerRun = Spawn(ex, b.Server->Run());
  auto transport = std::make_shared<Http2Transport>();
  // Pool and polling connection share one transport. The pool is where the transport's client
  // connection over Bridge is kept, under the connection id.
  b.Pool = NewConnectionPool(ex, transport);
  b.Bridge = conn::wrapTCPConn(std::move(sockets.Client), "remote", log::EmptyFields);
  b.Polling = std::make_shared<Http2Conn>(ex, pollingTimings);
  // This starts the polling loop, so exchanges can begin as soon as the caller next suspends. The
  // id "abc" becomes both the authority of the request URL and the key of the pool entry.
  EXPECT_FALSE(b.Polling->InitServerConnection(transport, b.Pool, b.Bridge, "abc", log::EmptyFields));
  co_return b;
}

TEST(Http2Conn, PollsCarryEmptyBatchesAsTheBareArray) {
  RunTest([]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Http2Request>> seen;
    std::vector<std::string> bodies;
    int inFlight = 0, maxInFlight = 0;
    auto spy = [&](std::shared_ptr<Http2ResponseWriter> w,
                   std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      // Counted before the first wait and released after the answer is written, so two overlapping
      // exchanges would raise the maximum to 2.
      maxInFlight = std::max(maxInFlight, ++inFlight);
      seen.push_back(r);
      auto body = co_await ReadAll(*r->Body);
      bodies.push_back(body ? *body : "error: " + body.error().Text());
      co_await w->Write(asio::buffer(std::string("[]")));
      --inFlight;
    };
    auto b = co_await StartBoth(spy, Http2ConnTimings{.PollInterval = 1ms});
    std::function<bool()> pred5 = [&] { return bodies.size() >= 3; };
    auto polled = co_await WaitFor(pred5);
    EXPECT_TRUE(polled);
    EXPECT_EQ(maxInFlight, 1) << "one exchange at a time";
    // Runs over bodies, not seen: a request is added to seen before its body is read, so seen may
    // be one longer. With one exchange at a time, the same index in both lists means the same
    // request.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(bodies[i], "[]");
      EXPECT_EQ(seen[i]->Method, "PUT");
      EXPECT_EQ(seen[i]->Scheme, "https");
      EXPECT_EQ(seen[i]->Authority, "abc");
      EXPECT_EQ(seen[i]->Path, "/");
      // Without the tunnel header the answering side routes the request as a poll.
      EXPECT_EQ(seen[i]->Header("X-REQUEST-CONNECTION-HEADER"), "");
      EXPECT_EQ(seen[i]->Header("content-length"), "");
    }
    // The id ends at the colon although the connection id is "abc"; the logger's connection field
    // is the one that carries it, as "http2-server:abc".
    EXPECT_EQ(b.Polling->Id(), "http2-server:");
    EXPECT_FALSE(b.Polling->IsClosed());
    b.Stop();
  });
}

// The pause between exchanges: with an hour between them, a second poll within many ticks of
// a fast clock on the same executor would be a loop that does not pause.
TEST(Http2Conn, PollingRolePausesBetweenExchanges) {
  RunTest([]() -> asio::awaitable<void> {
    int polls = 0;
    auto spy = [&](std::shared_ptr<Http2ResponseWriter> w,
                   std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      ++polls;
      co_await ReadAll(*r->Body);
      co_await w->Write(asio::buffer(std::string("[]")));
    };
    auto b =
        co_await StartBoth(spy, Http2ConnTimings{.ReadPoll = 1ms, .PollInterval = std::chrono::hours(1)});
    std::function<bool()> exchanged = [&] { return b.Polling->Exchanges() >= 1; };
    auto first = co_await WaitFor(exchanged);
    EXPECT_TRUE(first) << first.Text();
    // The polling side's own read poll is the clock: 20 of its ticks after the first exchange.
    auto ex = co_await asio::this_coro::executor;
    // The tick counter moves only while a Read is waiting, so this reader drives the clock. The
    // empty answers give it no data, and it stays until Stop closes the connection.
    auto reader = Spawn(ex, ReadOnce(b.Polling));
    const auto ticksBefore = b.Polling->EmptyReadPolls();
    std::function<bool()> ticked = [&] { return b.Polling->EmptyReadPolls() >= ticksBefore + 20; };
    auto waited = co_await WaitFor(ticked);
    EXPECT_TRUE(waited) << waited.Text();
    // Checked from both ends: the requests that reached the handler, and the exchanges the polling
    // side completed.
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(b.Polling->Exchanges(), 1u);
    b.Stop();
    std::function<bool()> readerDone = [&] { return reader->Done; };
    auto ended = co_await WaitFor(readerDone);
    EXPECT_TRUE(ended);
  });
}

TEST(Http2Conn, ControlMessagesTravelBothWaysAsTwoChunksEach) {
  RunTest([]() -> asio::awaitable<void> {
    auto b = co_await StartBoth();

    // Polling side to answering side, read by hand: the length prefix is a chunk of its own.
    msg::Ping pingRecord;
    pingRecord.JWT = "not-a-real-token";
    const msg::Message ping = pingRecord;
    // Packed separately to learn the exact bytes that the second chunk must contain.
    auto envelope = msg::Pack(ping);
    CO_ASSERT_TRUE(envelope);
    auto sent = co_await msg::WriteMsg(*b.Polling, ping);
    EXPECT_FALSE(sent);
    std::string buf(4096, '\0');
    auto prefix = co_await b.Answer->Read(asio::buffer(buf));
    // WriteMsg makes two writes and chunks are not joined, so the large buffer still gets the
    // prefix by itself and the envelope with the next read.
    EXPECT_TRUE(prefix && *prefix == msg::kLengthSize);
    auto body = co_await b.Answer->Read(asio::buffer(buf));
    EXPECT_TRUE(body && *body == envelope->size());
    if (body) {
      EXPECT_EQ(buf.substr(0, *body), *envelope);
    }

    // And back, through the framing on both ends, several in a row.
    for (int i = 0; i < 3; ++i) {
      const auto sentAt = std::chrono::steady_clock::now();
      const msg::Message pong = msg::Pong{};
      auto wrote = co_await msg::WriteMsg(*b.Answer, pong);
      EXPECT_FALSE(wrote);
      // ReadMsg has to read prefix and body separately, which works here because its reads match
      // the chunk sizes that WriteMsg produced.
      auto got = co_await msg::ReadMsg(*b.Polling);
      EXPECT_TRUE(got && std::holds_alternative<msg::Pong>(*got)) << (ErrText(got));
      // At most one poll interval plus one exchange on loopback.
      EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 1s);
    }
    msg::StartProxy startProxy;
    startProxy.Url = "https://x";
    startProxy.ClientAddr = "1.2.3.4:5";
    const msg::Message startMsg = startProxy;
    auto wroteStart = co_await msg::WriteMsg(*b.Polling, startMsg);
    EXPECT_FALSE(wroteStart);
    auto start = co_await msg::ReadMsg(*b.Answer);
    EXPECT_TRUE(start && std::holds_alternative<msg::StartProxy>(*start));
    if (start && std::holds_alternative<msg::StartProxy>(*start)) {
      EXPECT_EQ(std::get<msg::StartProxy>(*start).ClientAddr, "1.2.3.4:5");
    }

    // A frame larger than one body's limit still gets through, alone.
    msg::ReqClientInfo big;
    // The envelope exceeds 10000 bytes and cannot join the prefix queued before it. The prefix
    // goes out with one exchange and the envelope with the next, so ReadMsg has to wait across two
    // polls.
    big.ClientUuid.assign(30000, 'u');
    const msg::Message bigMsg = big;
    auto wroteBig = co_await msg::WriteMsg(*b.Answer, bigMsg);
    EXPECT_FALSE(wroteBig);
    auto gotBig = co_await msg::ReadMsg(*b.Polling);
    EXPECT_TRUE(gotBig && std::holds_alternative<msg::ReqClientInfo>(*gotBig));
    if (gotBig && std::holds_alternative<msg::ReqClientInfo>(*gotBig)) {
      EXPECT_EQ(std::get<msg::ReqClientInfo>(*gotBig).ClientUuid.size(), 30000u);
    }
    b.Stop();
  });
}

// The answer is well-formed HTTP/2 with a body that is not a batch. The polling side treats that
// like a failed exchange: it closes itself and its loop ends.
TEST(Http2Conn, PollingRoleClosesOnAnAnswerThatIsNotABatch) {
  RecordGlobalLog logs;
  RunTest([]() -> asio::awaitable<void> {
    auto garbage = [](std::shared_ptr<Http2ResponseWriter> w,
                      std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      co_await ReadAll(*r->Body);
      co_await w->Write(asio::buffer(std::string("hello")));
    };
    auto b = co_await StartBoth(garbage);
    auto ex = co_await asio::this_coro::executor;
    auto reader = Spawn(ex, [c = b.Polling]() -> asio::awaitable<util::Error> {
      std::string buf(8, '\0');
      auto n = co_await c->Read(asio::buffer(buf));
      co_return n ? util::Error{} : n.error();
    }());
    std::function<bool()> pred6 = [&] { return reader->Done; };
    auto closed = co_await WaitFor(pred6);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reader->Result.Text(), "connection closed");
    EXPECT_TRUE(b.Polling->IsClosed());
    b.Stop();
  });
  std::vector<std::pair<log::Level, std::string>> lines;
  for (const auto& rec : logs.Records()) {
    if (rec.Field("connection") == "http2-server:abc") lines.emplace_back(rec.level, rec.message);
  }
  // The order matters: the exchange logs the decoding error first, then the loop logs its end with
  // the same reason. The answering role logs a single line in the matching case.
  const std::vector<std::pair<log::Level, std::string>> want = {
      {log::Level::Error, "Can not decode HTTP2 body invalid character 'h' looking for beginning of value"},
      {log::Level::Info, "HTTP2 connection closed invalid character 'h' looking for beginning of value"},
  };
  EXPECT_EQ(lines, want);
}

TEST(Http2Conn, PollingRoleClosesWhenItsHttp2ConnectionEnds) {
  RecordGlobalLog logs;
  RunTest([]() -> asio::awaitable<void> {
    auto b = co_await StartBoth();
    auto ex = co_await asio::this_coro::executor;
    // An exchange has run, so the pool entry exists.
    const msg::Message pong = msg::Pong{};
    auto wrote = co_await msg::WriteMsg(*b.Answer, pong);
    EXPECT_FALSE(wrote);
    // Receiving the message proves that an exchange has completed in full, so the connection is
    // known to work before it is cut.
    auto got = co_await msg::ReadMsg(*b.Polling);
    EXPECT_TRUE(got);
    auto reader = Spawn(ex, [c = b.Polling]() -> asio::awaitable<util::Error> {
      std::string buf(8, '\0');
      auto n = co_await c->Read(asio::buffer(buf));
      co_return n ? util::Error{} : n.error();
    }());
    b.Server->Close();  // the far end stops serving HTTP/2 and closes the connection
    std::function<bool()> pred7 = [&] { return reader->Done; };
    auto closed = co_await WaitFor(pred7, 3s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reader->Result.Text(), "connection closed");
    // The pool dropped the entry of the ended connection.
    bool registered = true;
    // The pool lets go of the entry at its own pace, not necessarily before the reader wakes, so
    // this asks up to 100 times, 10 ms apart, before giving up.
    for (int i = 0; i < 100 && registered; ++i) {
      registered = co_await b.Pool->HasConnection("abc");
      if (registered) co_await Sleep(10ms);
    }
    EXPECT_FALSE(registered);
    b.Stop();
  });
  bool loggedEnd = false;
  for (const auto& rec : logs.Records()) {
    // Matches the start of the line only. What follows is the error the last exchange ended with,
    // and this test leaves its wording open.
    if (rec.Field("connection") == "http2-server:abc" && rec.level == log::Level::Info &&
        rec.message.starts_with("HTTP2 connection closed "))
      loggedEnd = true;
  }
  EXPECT_TRUE(loggedEnd);
}

}  // namespace
}  // namespace bridge::http2
