// Our HTTP/2 server and client glue against each other and against real peers, over real
// loopback sockets.

#include "conn/data_plane.hpp"
#include "conn/dial.hpp"
#include "conn/pipes.hpp"
#include "conn/streams.hpp"
#include "conn/tls_config.hpp"
#include "http2/client.hpp"
#include "http2/server.hpp"
#include "http2/tls.hpp"
#include "support/delay_relay.hpp"
#include "support/run_program.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server_stream.hpp"
#include "support/toolkit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace bridge::http2 {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace hs = data_plane;

using Bytes = std::vector<std::uint8_t>;

// A tunnel handler hands its request's two halves to JoinInClient as they are.
static_assert(
    std::is_convertible_v<std::shared_ptr<Http2ResponseWriter>, std::shared_ptr<conn::ResponseWriter>>);
static_assert(std::is_convertible_v<std::shared_ptr<Http2BodyReader>, std::shared_ptr<conn::RequestBody>>);

using testsupport::RunTest;

using testsupport::ConnectedSockets;
using testsupport::Sleep;
using testsupport::Spawn;
using testsupport::TlsServerStream;
using testsupport::WaitFor;
using Task = testsupport::Task<util::Error>;

// The seed fixes the sequence, so a failing run repeats with the same bytes. Each 32-bit draw is
// cut to its low 8 bits.
Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Collects bytes until Read reports end of stream. Any other error discards what was collected and
// is returned, which is how the tests tell a complete body from one that was cut off. The reader
// is held by reference, so it must outlive the coroutine.
asio::awaitable<util::Result<Bytes>> ReadAll(conn::Reader& r) {
  Bytes all;
  std::vector<std::uint8_t> buf(16 << 10);
  for (;;) {
    auto n = co_await r.Read(asio::buffer(buf));
    if (!n) {
      if (util::IsEof(n.error())) co_return all;
      co_return n.error();
    }
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends data in pieces of at most chunk bytes and then ends the body, so callers need no Finish of
// their own. For 204800 bytes in chunks of 10000 that makes 20 full pieces and a last one of 4800;
// empty data goes straight to Finish. The chunk must not be 0, or the offset would never advance.
// When spawned, the writer and the data are only referenced and must stay alive until the task is
// done.
asio::awaitable<util::Error> WriteChunked(Http2BodyWriter& w, const Bytes& data, std::size_t chunk,
                                          bool flush) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    std::size_t n = std::min(chunk, data.size() - off);
    auto r = co_await w.Write(asio::buffer(data.data() + off, n));
    if (!r) co_return r.error();
    if (flush) {
      // A failed flush ends the sending at once and leaves the body unfinished, as a failed write
      // does.
      if (auto err = w.FlushNow()) co_return err;
    }
  }
  co_return w.Finish();
}

// Echoes the request body into the answer chunk by chunk, flushing each chunk, and adds
// the request's "x-tag" header to the answer.
asio::awaitable<void> Echo(std::shared_ptr<Http2ResponseWriter> w, std::shared_ptr<Http2Request> r) {
  // Set before the first Write, because headers go ahead of the body on the wire.
  if (auto tag = r->Header("X-Tag"); !tag.empty()) w->SetHeader("X-Tag", std::string(tag));
  std::vector<std::uint8_t> buf(32 << 10);
  for (;;) {
    auto n = co_await r->Body->Read(asio::buffer(buf));
    // The end of the request body and a read failure both leave the loop; the handler then
    // returns, which ends the answer.
    if (!n) break;
    auto written = co_await w->Write(asio::buffer(buf.data(), *n));
    if (!written) co_return;
    co_await w->Flush();
  }
}

// A client and a server of ours on the two ends of one loopback connection.
struct Pair {
  // Members are destroyed in reverse order, so the relay, being first, goes after the client and
  // the server whose traffic it carries. It stays null when the two are connected directly.
  std::unique_ptr<testsupport::DelayRelay> Relay;  // between the two, on a long path
  std::unique_ptr<Http2Client> Client;
  std::unique_ptr<Http2Server> Server;
  // State of the two spawned Run coroutines: Done once one has ended, Result with the error it
  // returned.
  std::shared_ptr<Task> ClientRun, ServerRun;

  // Closes both ends and waits for both Run coroutines to end, because they work on the Client and
  // Server this Pair owns. Await it before the Pair goes out of scope. Tests also call it after
  // one or both ends have already finished.
  asio::awaitable<void> Stop() {
    Client->Close();
    Server->Close();
    {
      std::function<bool()> pred1 = [&] { return ClientRun->Done && ServerRun->Done; };
      auto v = co_await WaitFor(pred1);
      EXPECT_TRUE(v);
    }
  }
};

// Wraps the two sockets, starts both Run coroutines and returns the Pair. The coroutines refer to
// the client and server objects themselves; holding those through unique_ptr keeps their addresses
// the same when the Pair is moved to the caller.
Pair StartPairOn(testsupport::SocketPair sockets, Http2Handler handler, Http2ServerSettings settings,
                 const asio::any_io_executor& ex) {
  Pair p;
  p.Client = std::make_unique<Http2Client>(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
  p.Server = std::make_unique<Http2Server>(std::make_shared<conn::TcpStream>(std::move(sockets.Server)),
                                           settings, std::move(handler));
  p.ClientRun = Spawn(ex, p.Client->Run());
  p.ServerRun = Spawn(ex, p.Server->Run());
  return p;
}

asio::awaitable<Pair> StartPair(Http2Handler handler, Http2ServerSettings settings = {}) {
  auto ex = co_await asio::this_coro::executor;
  co_return StartPairOn(co_await ConnectedSockets(), std::move(handler), settings, ex);
}

// The two over a path that holds every piece for oneWay each way.
asio::awaitable<Pair> StartPairOnALongPath(Http2Handler handler, std::chrono::milliseconds oneWay) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which is read back below for the relay to connect to.
  tcp::acceptor server(ex, {asio::ip::make_address("127.0.0.1"), 0});
  // The relay's delay is counted in microseconds: 25ms becomes 25000.
  auto delay = std::make_shared<std::atomic<int>>(
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(oneWay).count()));
  auto relay = std::make_unique<testsupport::DelayRelay>(ex, server.local_endpoint().port(), delay);
  tcp::socket client(ex);
  // The client dials the relay and not the acceptor; the connection accepted next is the relay's
  // onward one, so everything between the two ends passes through the delay.
  co_await client.async_connect({asio::ip::make_address("127.0.0.1"), relay->Port()}, asio::use_awaitable);
  auto accepted = co_await server.async_accept(asio::use_awaitable);
  auto p = StartPairOn({std::move(client), std::move(accepted)}, std::move(handler), {}, ex);
  // Moved into the Pair so that the relay lives as long as the connection it carries; left as a
  // local, it would be destroyed on return.
  p.Relay = std::move(relay);
  co_return p;
}

// The request leaves NoBody false, so its body stays open until the caller finishes it. Tests that
// send no body set NoBody themselves.
Http2ClientRequest Put(std::string path = "/") {
  Http2ClientRequest req;
  req.Method = "PUT";
  req.Authority = "bridge.test";
  req.Path = std::move(path);
  return req;
}

TEST(Http2, StreamedBodyAndFlushedAnswerOfOneMiBArriveIntact) {
  RunTest([]() -> asio::awaitable<void> {
    auto p = co_await StartPair(Echo);
    // One MiB in 32 KiB pieces makes 32 writes, none of them flushed explicitly: the writer has to
    // send them on its own.
    const Bytes body = RandomBytes(1 << 20, 1);
    auto req = Put("/echo");
    req.Headers.push_back({"X-Tag", "blue"});
    auto s = p.Client->Request(req);
    CO_ASSERT_TRUE(s) << (s ? "" : s.error().Text());
    auto ex = co_await asio::this_coro::executor;
    // Send and receive at once: the echo cannot answer more than the windows hold before
    // the client reads.
    auto sent = Spawn(ex, WriteChunked(*s->RequestBody, body, 32 << 10, false));
    auto head = co_await s->Response();
    CO_ASSERT_TRUE(head) << (head ? "" : head.error().Text());
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(FindHttp2Header(head->Headers, "x-tag"), "blue");
    auto got = co_await ReadAll(*s->ResponseBody);
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    {
      // The sending task refers to body and to the stream's writer, both locals here, so it has to
      // end before this coroutine does.
      std::function<bool()> pred2 = [&] { return sent->Done; };
      auto v = co_await WaitFor(pred2);
      EXPECT_TRUE(v);
    }
    EXPECT_FALSE(sent->Result) << sent->Result.Text();
    if (got) {
      EXPECT_EQ(got->size(), body.size());
      EXPECT_TRUE(*got == body);
    }
    co_await p.Stop();
    // Ending through Close counts as a normal end, so the server's Run must report no error.
    EXPECT_FALSE(p.ServerRun->Result) << p.ServerRun->Result.Text();
  });
}

// One exchange of the concurrency test: a body naming the stream, and the answer to it.
asio::awaitable<util::Error> OneExchange(Http2Client& client, int i, int& ok) {
  // The index goes into both the path and the body, so an answer that reached the wrong stream
  // shows up as a mismatch below.
  auto s = client.Request(Put("/" + std::to_string(i)));
  if (!s) co_return s.error();
  std::string mine = "stream " + std::to_string(i);
  auto wrote = co_await s->RequestBody->Write(asio::buffer(mine));
  if (!wrote) co_return wrote.error();
  // The handler reads the body to its end before it answers, so without this Finish the wait for
  // the response would not be over.
  s->RequestBody->Finish();
  auto head = co_await s->Response();
  if (!head) co_return head.error();
  auto body = co_await ReadAll(*s->ResponseBody);
  if (!body) co_return body.error();
  if (std::string(body->begin(), body->end()) != "answer to " + mine) co_return util::Error{"wrong answer"};
  // Counted only after the whole exchange matched; the test compares the sum with kStreams.
  ++ok;
  co_return util::Error{};
}

// Has to stay within the number of streams the server allows at once, since in the test below no
// handler answers before all of them have started.
constexpr int kStreams = 100;

TEST(Http2, HundredConcurrentStreamsOnOneConnection) {
  RunTest([]() -> asio::awaitable<void> {
    int active = 0, peak = 0;
    // Every handler holds its answer until all of them run at once.
    auto handler = [&](std::shared_ptr<Http2ResponseWriter> w,
                       std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      ++active;
      peak = std::max(peak, active);
      // Waits on peak and not on active. Once all handlers have started, the first to finish
      // lowers active to 99, and one that looked only then would never see 100; peak does not fall
      // again.
      std::function<bool()> pred3 = [&] { return peak == kStreams; };
      co_await WaitFor(pred3);
      auto body = co_await ReadAll(*r->Body);
      std::string answer = "answer to " + (body ? std::string(body->begin(), body->end()) : std::string());
      co_await w->Write(asio::buffer(answer));
      --active;
    };
    auto p = co_await StartPair(handler);
    auto ex = co_await asio::this_coro::executor;
    int ok = 0;
    std::vector<std::shared_ptr<Task>> tasks;
    // The tasks hold references to the client and to ok, so the test waits for all of them before
    // it checks the count and stops the pair.
    for (int i = 0; i < kStreams; ++i) tasks.push_back(Spawn(ex, OneExchange(*p.Client, i, ok)));
    std::function<bool()> allEnded = [&] {
      return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t->Done; });
    };
    auto allDone = co_await WaitFor(allEnded);
    EXPECT_TRUE(allDone);
    for (auto& t : tasks) EXPECT_FALSE(t->Result) << t->Result.Text();
    EXPECT_EQ(ok, kStreams);
    EXPECT_EQ(peak, kStreams);
    co_await p.Stop();
  });
}

TEST(Http2, AnAbortedAnswerIsAStreamErrorForTheClient) {
  enum class Abort { ResetBeforeHeaders, Throw, ResetAfterFlush };
  struct Case {
    const char* name;
    Abort how;
    // Whether the response headers reach the client before the reset does.
    bool wantHeaders;
  };
  const Case cases[] = {
      {"reset before headers", Abort::ResetBeforeHeaders, false},
      {"handler throws", Abort::Throw, false},
      {"reset after flushed bytes", Abort::ResetAfterFlush, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      auto handler = [how = c.how](std::shared_ptr<Http2ResponseWriter> w,
                                   std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
        // Written but not flushed. In the first two cases the abort follows directly, and the
        // client must then see neither these bytes nor any headers.
        co_await w->Write(asio::buffer(std::string("partial")));
        if (how == Abort::Throw) throw std::runtime_error("handler failed");
        if (how == Abort::ResetAfterFlush) {
          w->FlushNow();
          // (Named: GCC 12 destroys a lambda temporary inside co_await twice.)
          auto drained = [w] { return w->Queued() == 0; };
          // Without this wait the reset could come while the bytes are still queued, and the case
          // would no longer show a reset that follows delivered headers.
          co_await WaitFor(drained);  // the bytes are on their way
        }
        w->Reset();
      };
      auto p = co_await StartPair(handler);
      auto req = Put();
      req.NoBody = true;
      auto s = p.Client->Request(req);
      CO_ASSERT_TRUE(s);
      auto head = co_await s->Response();
      EXPECT_EQ(bool(head), c.wantHeaders);
      auto body = co_await ReadAll(*s->ResponseBody);
      // The body fails in all three cases. After flushed bytes this matters most: "partial" must
      // not be taken for a complete answer.
      EXPECT_FALSE(body);
      // Takes the error from the first step that failed: Response when no headers came, otherwise
      // the body read. The text is the same in every case, so the client cannot tell a throwing
      // handler from an explicit Reset.
      util::Error err = head ? (body ? util::Error{} : body.error()) : head.error();
      EXPECT_EQ(err.Text(), "http2: stream reset: INTERNAL_ERROR");
      // The connection survives a stream reset.
      EXPECT_TRUE(p.Client->CanTakeNewRequest());
      EXPECT_TRUE(p.Client->Request(req));
      co_await p.Stop();
    });
  }
}

TEST(Http2, AHandlerThatEndsWithoutWritingAnswersEmpty200) {
  RunTest([]() -> asio::awaitable<void> {
    auto handler = [](std::shared_ptr<Http2ResponseWriter> w,
                      std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
      // The handler writes nothing after this, so the header has to leave with the headers-only
      // answer that follows its return.
      w->SetHeader("X-Heartbeat", "true");
      co_return;
    };
    auto p = co_await StartPair(handler);
    auto s = p.Client->Request(Put());  // its body is never ended: the server stops it
    CO_ASSERT_TRUE(s);
    auto head = co_await s->Response();
    CO_ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(FindHttp2Header(head->Headers, "x-heartbeat"), "true");
    auto body = co_await ReadAll(*s->ResponseBody);
    // ReadAll succeeds only on a proper end of stream, so this tells an empty body from a reset
    // one.
    EXPECT_TRUE(body && body->empty());
    co_await p.Stop();
  });
}

TEST(Http2, PingIsAcknowledgedAndTimesOutWithoutAnswer) {
  RunTest([]() -> asio::awaitable<void> {
    auto p = co_await StartPair(Echo);
    {
      auto v = co_await p.Client->Ping(2s);
      // Ping returns an error value, so false here means the acknowledgement came within two
      // seconds.
      EXPECT_FALSE(v);
    }
    co_await p.Stop();
    {
      auto v = co_await p.Client->Ping(2s);
      EXPECT_TRUE(v) << "a closed client cannot ping";
    }

    // A peer that reads and discards everything never acknowledges.
    auto ex = co_await asio::this_coro::executor;
    auto sockets = co_await ConnectedSockets();
    // Shared between the test and the detached reader: the reader's copy keeps the socket alive
    // for as long as it loops, and the test's copy lets it close the socket further down.
    auto sink = std::make_shared<tcp::socket>(std::move(sockets.Server));
    asio::co_spawn(
        ex,
        [sink]() -> asio::awaitable<void> {
          std::vector<char> buf(4096);
          for (;;) {
            // as_tuple returns the error as a value, so closing the socket ends the loop quietly
            // and not through an exception.
            auto [ec, n] =
                co_await sink->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
          }
        },
        asio::detached);
    Http2Client client(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
    auto run = Spawn(ex, client.Run());
    auto start = std::chrono::steady_clock::now();
    // The connection stays open and readable, so only the time-out can end this wait. The bounds
    // below check that it lasted the full 200 ms, with 2 s as slack for a busy machine, and the
    // code separates a time-out from a lost connection.
    auto err = co_await client.Ping(200ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Code(), asio::error::timed_out);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    client.Close();
    // Makes the discarding reader's pending read fail, which ends its coroutine.
    sink->close();
    {
      std::function<bool()> pred4 = [&] { return run->Done; };
      auto v = co_await WaitFor(pred4);
      EXPECT_TRUE(v);
    }
  });
}

TEST(Http2, BytesReadPastTheUpgradeAreServed) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sockets = co_await ConnectedSockets();
    Http2Client client(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
    auto req = Put("/early");
    req.NoBody = true;
    auto s = client.Request(req);  // queued before the client runs: goes out with the preface
    CO_ASSERT_TRUE(s);
    auto clientRun = Spawn(ex, client.Run());

    // The server side reads the first bytes itself, as a control-message reader would.
    auto serverStream = std::make_shared<conn::TcpStream>(std::move(sockets.Server));
    std::vector<std::uint8_t> first(4096);
    auto n = co_await serverStream->Read(asio::buffer(first));
    CO_ASSERT_TRUE(n);
    // The client preface is 24 bytes long, so more than that means frame bytes were read along
    // with it.
    EXPECT_GT(*n, 24u);  // at least the preface
    // Cut to what was really read; the zeros left over in the 4096-byte buffer would otherwise be
    // parsed as frames.
    first.resize(*n);
    auto handler = [](std::shared_ptr<Http2ResponseWriter> w,
                      std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      co_await w->Write(asio::buffer("path " + r->Path));
    };
    Http2Server server(serverStream, {}, handler);
    // Run gets the bytes already taken off the socket. The socket will not deliver them again, so
    // without them the server would start in the middle of the stream and miss the preface.
    auto serverRun = Spawn(ex, server.Run(first));
    auto head = co_await s->Response();
    EXPECT_TRUE(head);
    auto body = co_await ReadAll(*s->ResponseBody);
    EXPECT_TRUE(body);
    if (body) {
      EXPECT_EQ(std::string(body->begin(), body->end()), "path /early");
    }
    client.Close();
    server.Close();
    {
      std::function<bool()> pred5 = [&] { return clientRun->Done && serverRun->Done; };
      auto v = co_await WaitFor(pred5);
      EXPECT_TRUE(v);
    }
  });
}

TEST(Http2, ASlowReaderKeepsBothSidesMemoryBounded) {
  RunTest([]() -> asio::awaitable<void> {
    // Eight MiB in 32 KiB chunks is 256 writes, meant to be far more than the windows and queues
    // hold, so the handler has to stall.
    constexpr std::size_t kTotal = 8 << 20, kChunk = 32 << 10;
    std::size_t written = 0, peakQueued = 0;
    auto handler = [&](std::shared_ptr<Http2ResponseWriter> w,
                       std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
      Bytes chunk(kChunk, 0x5a);
      while (written < kTotal) {
        auto ok = co_await w->Write(asio::buffer(chunk));
        if (!ok) co_return;
        // Counted after Write has returned, so written covers accepted chunks only and stands
        // still while a Write is waiting for room.
        written += kChunk;
        // Sampled before the flush, when the chunk just accepted is still counted in the queue.
        peakQueued = std::max(peakQueued, w->Queued());
        w->FlushNow();
      }
    };
    auto p = co_await StartPair(handler);
    auto req = Put();
    req.NoBody = true;
    auto s = p.Client->Request(req);
    CO_ASSERT_TRUE(s);
    {
      auto v = co_await s->Response();
      EXPECT_TRUE(v);
    }
    // Read nothing until the client holds a whole stream window: from then on the server can
    // only queue, up to its bound, and must stall.
    std::function<bool()> windowFull = [&] { return s->ResponseBody->Buffered() >= hs::kStreamWindow; };
    auto full = co_await WaitFor(windowFull, 10s, "a full stream window");
    EXPECT_TRUE(full) << full.Text();
    // The most the handler can have got rid of while nobody reads: a full window held by the
    // client, a full send queue on the server, and two chunks of slack because whole chunks are
    // accepted at a time.
    const std::size_t inFlightBound = hs::kStreamWindow + hs::kStreamSendQueue + 2 * kChunk;
    EXPECT_LE(written, inFlightBound);
    EXPECT_LE(s->ResponseBody->Buffered(), static_cast<std::size_t>(hs::kStreamWindow));
    std::size_t got = 0, peakBuffered = 0;
    std::vector<std::uint8_t> buf(64 << 10);
    for (;;) {
      // Sampled before each read, when the buffer holds what arrived during the last pause. The
      // window must bound it during the whole transfer and not only at the first stall.
      peakBuffered = std::max(peakBuffered, s->ResponseBody->Buffered());
      auto n = co_await s->ResponseBody->Read(asio::buffer(buf));
      if (!n) {
        EXPECT_TRUE(util::IsEof(n.error())) << n.error().Text();
        break;
      }
      got += *n;
      // Pauses whenever the total has just passed a whole MiB. A read adds at most 64 KiB, so the
      // first one past a boundary leaves a remainder below 64 KiB: at 1 MiB + 10000 the pause is
      // 5ms, at 1.5 MiB it is 0. No boundary can be skipped; short reads may pause several times
      // near one.
      auto pause = got % (1 << 20) < buf.size() ? 5ms : 0ms;  // stays slower than the sender
      co_await Sleep(pause);
    }
    EXPECT_EQ(got, kTotal);
    // One chunk above the queue's bound is allowed, because a Write that finds room takes its
    // whole chunk.
    EXPECT_LE(peakQueued, hs::kStreamSendQueue + kChunk);
    EXPECT_LE(peakBuffered, static_cast<std::size_t>(hs::kStreamWindow));
    co_await p.Stop();
  });
}

// On a path of many milliseconds a stream whose reader takes each window as it comes is held
// back by the window, not the path: its window grows, and the connection's with it, which the
// sender sees as more room than the initial connection window. A reader that leaves bytes
// waiting keeps the initial windows: growing them would only hold more of its bytes in memory.
TEST(Http2, WindowsGrowOnALongPathOnlyForAReaderThatKeepsUp) {
  struct Row {
    const char* name;
    std::size_t total;
    std::size_t backlog;  // what the reader leaves unread before each read (less at the end)
    bool grows;
  };
  // 2.5 MiB: the last window boundary (2 MiB) falls while the reader still holds a backlog.
  for (const Row& row : {Row{"reader keeps up", 8 << 20, 0, true},
                         Row{"reader leaves half a window waiting", 5 << 19, hs::kStreamWindow / 2, false}}) {
    SCOPED_TRACE(row.name);
    RunTest([&row]() -> asio::awaitable<void> {
      const Bytes body = RandomBytes(row.total, 7);
      bool intact = false;
      auto handler = [&](std::shared_ptr<Http2ResponseWriter> w,
                         std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
        Bytes got;
        std::vector<std::uint8_t> buf(64 << 10);
        for (;;) {
          // Near the end fewer bytes than the backlog are still to come, so the wait is capped by
          // the remainder. With 100 KiB left and a larger backlog it asks for 100 KiB; once
          // everything is read it asks for 0, holds at once, and Read reports the end. Without the
          // cap the last waits would time out.
          const std::size_t wanted = std::min(row.backlog, row.total - got.size());
          std::function<bool()> backlogged = [&] { return r->Body->Buffered() >= wanted; };
          auto held = co_await WaitFor(backlogged, 10s, "the reader's backlog");
          EXPECT_TRUE(held) << held.Text();
          auto n = co_await r->Body->Read(asio::buffer(buf));
          if (!n) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        // Compared on the server and reported through the status, so the client's check for 200
        // also confirms the upload.
        intact = got == body;
        w->SetStatus(intact ? 200 : 500);
      };
      // 25ms each way makes a round trip of at least 50ms, long enough for the window to be what
      // holds the sender back.
      auto p = co_await StartPairOnALongPath(handler, 25ms);
      auto s = p.Client->Request(Put());
      CO_ASSERT_TRUE(s);
      auto ex = co_await asio::this_coro::executor;
      auto sent = Spawn(ex, WriteChunked(*s->RequestBody, body, 256 << 10, false));
      // The answer follows, on the same connection, every window update the reading made.
      auto head = co_await s->Response();
      CO_ASSERT_TRUE(head) << (head ? "" : head.error().Text());
      EXPECT_EQ(head->Status, 200);
      EXPECT_TRUE(intact);
      std::function<bool()> written = [&] { return sent->Done; };
      auto v = co_await WaitFor(written);
      EXPECT_TRUE(v);
      EXPECT_FALSE(sent->Result) << sent->Result.Text();
      if (row.grows) {
        // With the whole body sent and read, the window can exceed its initial size only if the
        // server granted more than it got back. The other row allows equality or less, since the
        // last bytes read need not have been credited yet.
        EXPECT_GT(p.Client->SendWindow(), hs::kConnectionWindow);
      } else {
        EXPECT_LE(p.Client->SendWindow(), hs::kConnectionWindow);
      }
      co_await p.Stop();
    });
  }
}

TEST(Http2, CanTakeNewRequestFollowsThePeersStreamLimitAndGoaway) {
  RunTest([]() -> asio::awaitable<void> {
    auto hold = [](std::shared_ptr<Http2ResponseWriter> w,
                   std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      // Keeps the stream active for as long as the client leaves its request body open, so the
      // test decides when a stream ends.
      co_await ReadAll(*r->Body);  // answers once the request body ends
      co_await w->Write(asio::buffer(std::string("done")));
    };
    auto p = co_await StartPair(hold, Http2ServerSettings{2});
    // The server's SETTINGS arrive with its first bytes; a ping round trip waits for them.
    auto pinged = co_await p.Client->Ping(2s);
    EXPECT_FALSE(pinged);
    EXPECT_TRUE(p.Client->CanTakeNewRequest());
    auto a = p.Client->Request(Put());
    EXPECT_TRUE(p.Client->CanTakeNewRequest());
    auto b = p.Client->Request(Put());
    EXPECT_FALSE(p.Client->CanTakeNewRequest()) << "two of two streams in use";
    CO_ASSERT_TRUE(a && b);
    // Ends only the first request; the second stays open for the GOAWAY part further down.
    a->RequestBody->Finish();
    auto bodyOfA = co_await ReadAll(*a->ResponseBody);
    EXPECT_TRUE(bodyOfA);
    // Polled, because the end of the body can reach the reader before the stream is counted as
    // closed.
    std::function<bool()> pred6 = [&] { return p.Client->CanTakeNewRequest(); };
    auto freed = co_await WaitFor(pred6);
    EXPECT_TRUE(freed);

    // GOAWAY: no new requests, the running one still completes, then both ends finish.
    p.Server->GoAway();
    // The GOAWAY still has to cross the connection, so the refusal shows up some time after the
    // call.
    std::function<bool()> pred7 = [&] { return !p.Client->CanTakeNewRequest(); };
    auto refused = co_await WaitFor(pred7);
    EXPECT_TRUE(refused);
    // The second request is still open, and the connection has to stay up for it.
    EXPECT_FALSE(p.ClientRun->Done);
    auto late = p.Client->Request(Put());
    EXPECT_FALSE(late);
    b->RequestBody->Finish();
    auto bodyOfB = co_await ReadAll(*b->ResponseBody);
    EXPECT_TRUE(bodyOfB && std::string(bodyOfB->begin(), bodyOfB->end()) == "done");
    // Nobody has called Close yet: both Run coroutines have to end by themselves once the last
    // stream is done, and the server's without an error.
    std::function<bool()> pred8 = [&] { return p.ServerRun->Done && p.ClientRun->Done; };
    auto ended = co_await WaitFor(pred8);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(p.ServerRun->Result) << p.ServerRun->Result.Text();
    EXPECT_FALSE(p.Client->CanTakeNewRequest());
    co_await p.Stop();
  });
}

TEST(Http2, TheServerAllowsTheConfiguredNumberOfStreamsAnd250ForZero) {
  struct Case {
    // A configured 0 selects the default of 250; other values are announced as given.
    std::uint32_t configured;
    int want;
  };
  for (const Case c : {Case{0, 250}, Case{7, 7}}) {
    SCOPED_TRACE(c.configured);
    RunTest([&]() -> asio::awaitable<void> {
      int started = 0;
      auto hold = [&](std::shared_ptr<Http2ResponseWriter> w,
                      std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
        ++started;
        co_await ReadAll(*r->Body);
        co_await w->Write(asio::buffer(std::string("done")));
      };
      auto p = co_await StartPair(hold, Http2ServerSettings{c.configured});
      // The ping comes first so that the client counts against the announced limit from the first
      // request on.
      auto pinged = co_await p.Client->Ping(2s);  // the server's SETTINGS have arrived
      EXPECT_FALSE(pinged);
      std::vector<Http2ClientStream> open;
      for (int i = 0; i < c.want; ++i) {
        // Asked before each request, so it has to hold with 0 up to want - 1 streams open and fail
        // only after the loop, with all of them open.
        EXPECT_TRUE(p.Client->CanTakeNewRequest()) << i << " streams open";
        auto s = p.Client->Request(Put());
        CO_ASSERT_TRUE(s);
        open.push_back(*s);
      }
      EXPECT_FALSE(p.Client->CanTakeNewRequest()) << "the server announced more than " << c.want;
      // Shows that the server really runs that many handlers at once and does not merely announce
      // the number: none of them can finish while its request body is open.
      std::function<bool()> pred9 = [&] { return started == c.want; };
      auto all = co_await WaitFor(pred9);
      EXPECT_TRUE(all) << started << " handlers started";
      co_await p.Stop();
    });
  }
}

TEST(Http2, AnOpenStreamFailsWhenItsConnectionEnds) {
  RunTest([]() -> asio::awaitable<void> {
    auto p = co_await StartPair(Echo);
    auto s = p.Client->Request(Put());
    CO_ASSERT_TRUE(s);
    auto wrote = co_await s->RequestBody->Write(asio::buffer(std::string("ping")));
    EXPECT_TRUE(wrote);
    // Pushes the bytes out now, so that the server can echo them while the request body stays
    // open.
    EXPECT_FALSE(s->RequestBody->FlushNow());
    // Waiting for the headers makes sure the stream is open and being answered before the server
    // closes the connection.
    auto head = co_await s->Response();
    EXPECT_TRUE(head);
    p.Server->Close();
    auto rest = co_await ReadAll(*s->ResponseBody);  // "ping", then the connection's end
    EXPECT_FALSE(rest);
    if (!rest) {
      EXPECT_FALSE(util::IsEof(rest.error())) << "an aborted stream must not look complete";
    }
    std::function<bool()> pred10 = [&] { return p.ClientRun->Done; };
    auto ended = co_await WaitFor(pred10);
    EXPECT_TRUE(ended);
    // A write on a stream whose connection is gone must return an error and not wait for window
    // that cannot come.
    auto after = co_await s->RequestBody->Write(asio::buffer(std::string("more")));
    EXPECT_FALSE(after);
    EXPECT_FALSE(p.Client->CanTakeNewRequest());
    EXPECT_FALSE(p.Client->Request(Put()));
    co_await p.Stop();
  });
}

TEST(Http2, GarbageInsteadOfAPrefaceEndsTheConnectionWithAnError) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sockets = co_await ConnectedSockets();
    bool called = false;
    auto handler = [&](std::shared_ptr<Http2ResponseWriter>,
                       std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
      called = true;
      co_return;
    };
    Http2Server server(std::make_shared<conn::TcpStream>(std::move(sockets.Server)), {}, handler);
    auto run = Spawn(ex, server.Run());
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid for the write.
    co_await asio::async_write(sockets.Client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::use_awaitable);
    {
      std::function<bool()> pred11 = [&] { return run->Done; };
      auto v = co_await WaitFor(pred11);
      EXPECT_TRUE(v);
    }
    // Run returns an error value, so true means the server rejected the bytes; it must do so
    // before any handler is called.
    EXPECT_TRUE(run->Result);
    EXPECT_FALSE(called);
    // The server closed its end.
    std::vector<char> buf(1024);
    // Skips whatever the server sent before closing and ends on the close itself. If the server
    // kept its socket open, the test would hang here.
    for (;;) {
      auto [ec, n] =
          co_await sockets.Client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  });
}

// A tunnel handler: dials localAddr and joins the request with it.
Http2Handler JoinWithLocal(std::string localAddr) {
  // Captures the address by value, because the handler runs after JoinWithLocal has returned.
  return [localAddr](std::shared_ptr<Http2ResponseWriter> w,
                     std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
    auto c = co_await conn::Dial(localAddr, "local", std::nullopt, "");
    if (!c) {
      // A failed dial must show as a stream error; just returning would end in an empty 200, as
      // for any handler that writes nothing.
      w->Reset();
      co_return;
    }
    co_await conn::JoinInClient(w, r->Body, *c);
  };
}

// The tunnel path: a handler joins its request with a local connection through the pipes.
TEST(Http2, ATunnelThroughJoinInClientStreamsEachChunkAtOnce) {
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The local service: echoes whatever it reads until end of stream.
    tcp::acceptor local(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string localAddr = "127.0.0.1:" + std::to_string(local.local_endpoint().port());
    asio::co_spawn(
        ex,
        [&local]() -> asio::awaitable<void> {
          // Serves a single connection, enough for the one request made here. The acceptor is
          // captured by reference and lives in the test's coroutine.
          tcp::socket s = co_await local.async_accept(asio::use_awaitable);
          std::vector<char> buf(4096);
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            // Returning destroys the socket, which closes the local side once the tunnel has
            // passed on the end of the request body.
            if (ec) co_return;
            auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
          }
        },
        asio::detached);
    auto p = co_await StartPair(JoinWithLocal(localAddr));
    auto s = p.Client->Request(Put());
    CO_ASSERT_TRUE(s);
    std::vector<std::uint8_t> buf(64);
    // Each piece comes back while the request body is still open.
    for (std::string piece : {"hello", "world"}) {
      auto wrote = co_await s->RequestBody->Write(asio::buffer(piece));
      EXPECT_TRUE(wrote);
      // The flush matters: the body is not finished, and the loop below waits for the echo of
      // exactly this piece before the next one is sent.
      EXPECT_FALSE(s->RequestBody->FlushNow());
      std::string back;
      // A piece may come back split over several reads, so the loop goes on until as many bytes
      // have returned as were sent.
      while (back.size() < piece.size()) {
        auto n = co_await s->ResponseBody->Read(asio::buffer(buf));
        CO_ASSERT_TRUE(n) << (n ? "" : n.error().Text());
        back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(back, piece);
    }
    EXPECT_FALSE(s->RequestBody->Finish());
    auto rest = co_await ReadAll(*s->ResponseBody);
    // Both pieces have been read already, so nothing but a proper end may follow: the end of the
    // request travels to the local service and its close travels back.
    EXPECT_TRUE(rest && rest->empty());
    co_await p.Stop();
  });
}

// Megabytes both ways at once through the join, in odd chunk sizes: the stream queues wrap
// and fill in place many times over, and every byte arrives in order.
TEST(Http2, ATunnelCarriesMegabytesBothWaysAtOnceIntact) {
  RunTest(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const Bytes up = RandomBytes(6 << 20, 21), down = RandomBytes(6 << 20, 22);
        tcp::acceptor local(ex, {asio::ip::make_address("127.0.0.1"), 0});
        const std::string localAddr = "127.0.0.1:" + std::to_string(local.local_endpoint().port());
        // Shared with the application coroutine, which fills it; the test reads it only after that
        // task is done.
        auto received = std::make_shared<Bytes>();
        auto application = [&local, &down, received]() -> asio::awaitable<util::Error> {
          auto s = std::make_shared<tcp::socket>(co_await local.async_accept(asio::use_awaitable));
          auto sender = [s, &down]() -> asio::awaitable<util::Error> {
            for (std::size_t off = 0; off < down.size();) {
              // Piece sizes follow the offset, so they hardly line up with the buffers on the way:
              // 7919 at offset 0, 15838 at 7919, 31676 at 23757, then 13352 at 55433 (7919 +
              // 5433). The minimum trims the last piece to what is left.
              const std::size_t n = std::min<std::size_t>(7919 + off % 50000, down.size() - off);
              co_await asio::async_write(*s, asio::buffer(down.data() + off, n), asio::use_awaitable);
              off += n;
            }
            // Closes the sending direction only. The tunnel sees the end of this stream while the
            // socket goes on receiving the upload.
            s->shutdown(tcp::socket::shutdown_send);
            co_return util::Error{};
          };
          // Runs beside the read loop below, so that both directions carry data at once and
          // neither waits for the other to finish.
          auto sending = Spawn(s->get_executor(), sender());
          std::vector<std::uint8_t> buf(12345);
          for (;;) {
            auto [ec, n] =
                co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            // Inserted before the error check; a read that fails reports 0 bytes and adds nothing.
            received->insert(received->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (ec) break;
          }
          auto sent = [sending] { return sending->Done; };
          // The sender's captures live in the lambda object in this coroutine's frame, so the
          // frame must not go away while it is still sending.
          auto finished = co_await WaitFor(sent);
          if (!finished) co_return util::Error{"the application's sending did not end"};
          co_return util::Error{};
        };
        auto app = Spawn(ex, application());
        auto p = co_await StartPair(JoinWithLocal(localAddr));
        auto s = p.Client->Request(Put());
        CO_ASSERT_TRUE(s);
        auto upload = [&]() -> asio::awaitable<util::Error> {
          // A successful WriteChunked has already finished the body, so the next line finishes it
          // a second time. The check on the upload's result requires that to report no error.
          if (auto err = co_await WriteChunked(*s->RequestBody, up, 40009, true)) co_return err;
          co_return s->RequestBody->Finish();
        };
        auto uploading = Spawn(ex, upload());
        // Reads the answer while the upload is still running; waiting for the upload first could
        // stall both directions once the windows and queues are full.
        auto answer = co_await ReadAll(*s->ResponseBody);
        CO_ASSERT_TRUE(answer) << answer.error().Text();
        EXPECT_EQ(answer->size(), down.size());
        EXPECT_TRUE(*answer == down);
        // The answer can be complete before the application has read the last of the upload, so
        // received is compared only once the application is done.
        auto appDone = [app] { return app->Done; };
        auto ended = co_await WaitFor(appDone);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(app->Result) << app->Result.Text();
        EXPECT_EQ(received->size(), up.size());
        EXPECT_TRUE(*received == up);
        auto uploaded = [uploading] { return uploading->Done; };
        auto finished = co_await WaitFor(uploaded);
        EXPECT_TRUE(finished);
        EXPECT_FALSE(uploading->Result);
        co_await p.Stop();
      },
      std::chrono::seconds(60));
}

// ---- a real peer: curl ----

std::string ShellQuote(const std::string& s) { return "'" + s + "'"; }

TEST(Http2, CurlWithPriorKnowledgeGetsAStreamedAnswer) {
  SKIP_WITHOUT_TOOL("curl");
  std::string dir = ::testing::TempDir();
  std::string bodyFile = dir + "/h2_curl_body.bin", outFile = dir + "/h2_curl_out.bin",
              headFile = dir + "/h2_curl_head.txt";
  const Bytes body = RandomBytes(200 << 10, 7);
  {
    std::ofstream f(bodyFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  std::string seenMethod, seenPath, seenHeader;
  std::size_t seenBody = 0;
  // Starts at -1, so a curl that never ran does not count as a success.
  int curlStatus = -1;
  std::thread curl;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/tunnel?x=1";
    // With prior knowledge curl speaks HTTP/2 on plain TCP from its first byte, without an upgrade
    // request. --data-binary sends the file unchanged, -D stores the answer's headers for the
    // status check, and --max-time ends curl if the server hangs.
    std::string cmd =
        "curl --http2-prior-knowledge -sS --max-time 20 -X PUT -H 'X-Tag: Curl' --data-binary @" +
        ShellQuote(bodyFile) + " -o " + ShellQuote(outFile) + " -D " + ShellQuote(headFile) + " " +
        ShellQuote(url);
    // std::system blocks until curl exits, so it gets a thread of its own while the server runs on
    // the test's executor. The status is read only after the join.
    curl = std::thread([cmd, &curlStatus] { curlStatus = std::system(cmd.c_str()); });
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    auto handler = [&](std::shared_ptr<Http2ResponseWriter> w,
                       std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      seenMethod = r->Method;
      seenPath = r->Path;
      seenHeader = std::string(r->Header("x-tag"));
      auto all = co_await ReadAll(*r->Body);
      if (!all) co_return;
      seenBody = all->size();
      // Streamed back in flushed pieces, reversed so an echo by mistake would not pass.
      Bytes reversed(all->rbegin(), all->rend());
      // The 204800 bytes go out as 20 flushed pieces of 10000 and one of 4800.
      co_await WriteChunked(*w, reversed, 10000, true);
    };
    Http2Server server(std::make_shared<conn::TcpStream>(std::move(s)), {}, handler);
    // Returns when curl has its answer and closes the connection, which must count as a normal
    // end.
    auto err = co_await server.Run();
    EXPECT_FALSE(err) << err.Text();
  });
  curl.join();
  EXPECT_EQ(curlStatus, 0);
  EXPECT_EQ(seenMethod, "PUT");
  EXPECT_EQ(seenPath, "/tunnel?x=1");
  EXPECT_EQ(seenHeader, "Curl");
  EXPECT_EQ(seenBody, body.size());
  std::ifstream out(outFile, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), body.size());
  // Compares the file with the body read backwards, matching the reversal in the handler.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), body.rbegin(), body.rend()));
  std::ifstream head(headFile);
  std::stringstream headText;
  headText << head.rdbuf();
  // rfind with position 0 can match only at the start, so this checks that the stored headers
  // begin with the status line.
  EXPECT_EQ(headText.str().rfind("HTTP/2 200", 0), 0u) << headText.str();
}

// ---- TLS ----

TEST(Http2, ServesOverTlsWeDialled) {
  // Done before any TLS context is made, so that our side can verify the certificate the peer
  // presents.
  testsupport::InstallTestCa();
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sockets = co_await ConnectedSockets();
    auto config = conn::NewTlsConfig("localhost");
    CO_ASSERT_TRUE(config);
    // Applied before the stream is created, because OpenSSL copies a context's settings into each
    // connection when that is made.
    EXPECT_FALSE(conn::RestrictTlsToHttp2(config->Context->native_handle()));
    // We dial and speak TLS as client, and serve HTTP/2 on it.
    auto ours = std::make_shared<conn::TlsStream>(
        std::make_shared<conn::TcpStream>(std::move(sockets.Client)), *config, "localhost");
    Http2Server server(ours, {}, Echo);
    // Has to be running before the peer's handshake is awaited: each side of the handshake waits
    // for the other.
    auto serverRun = Spawn(ex, server.Run());  // its first write runs the handshake

    auto peerCtx = testsupport::ServerContext();
    auto peer = std::make_shared<TlsServerStream>(std::move(sockets.Server), *peerCtx);
    // The roles cross here: this peer is the server for TLS and the client for HTTP/2, while our
    // side dialled and serves.
    auto hs = co_await peer->Handshake();
    CO_ASSERT_FALSE(hs) << hs.Text();
    EXPECT_FALSE(CheckHttp2Tls(peer->Native()));
    Http2Client client(peer);
    auto clientRun = Spawn(ex, client.Run());
    auto s = client.Request(Put());
    CO_ASSERT_TRUE(s);
    const Bytes body = RandomBytes(300 << 10, 3);
    auto sent = Spawn(ex, WriteChunked(*s->RequestBody, body, 16 << 10, true));
    auto got = co_await ReadAll(*s->ResponseBody);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_TRUE(*got == body);
    }
    client.Close();
    server.Close();
    {
      // The three tasks refer to body, client and server, all locals of this coroutine, so each
      // must have ended before it returns.
      std::function<bool()> pred12 = [&] { return sent->Done && clientRun->Done && serverRun->Done; };
      auto v = co_await WaitFor(pred12);
      EXPECT_TRUE(v);
    }
  });
}

// The byte itself does not matter: the first write on a TLS stream runs the handshake, so the
// returned error tells how our side of it went.
asio::awaitable<util::Error> WriteOne(conn::Stream& s) {
  auto r = co_await s.Write(asio::buffer(std::string("x")));
  co_return r ? util::Error{} : r.error();
}

TEST(Http2Tls, RefusesWhatHttp2Prohibits) {
  testsupport::InstallTestCa();
  struct Case {
    const char* name;
    int serverMaxVersion;
    const char* serverCiphers;  // TLS 1.2 list offered by the peer
    bool ourSettings;           // NewTlsConfig (restricted to HTTP/2), else a bare verifying context
    bool wantHandshake;
    // Compared only when the peer's handshake succeeded, so the false in the row that refuses a
    // cbc-only peer is never looked at.
    bool wantAccepted;  // CheckHttp2Tls on the negotiated session
  };
  // The cbc suite appears twice: with the bare context the handshake succeeds and CheckHttp2Tls
  // has to refuse the session, with our settings the handshake itself must fail. In the TLS 1.3
  // rows the cipher list has no say in the suite, because OpenSSL configures those suites
  // separately.
  const Case cases[] = {
      {"tls 1.3", TLS1_3_VERSION, "ALL", false, true, true},
      {"tls 1.2 ecdhe aead", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", false, true, true},
      {"tls 1.2 cbc suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false, true, false},
      {"our settings refuse a cbc-only peer", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", true, false,
       false},
      {"our settings still reach a tls 1.3 peer", TLS1_3_VERSION, "ALL", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      auto sockets = co_await ConnectedSockets();
      auto config = conn::NewTlsConfig("localhost");
      CO_ASSERT_TRUE(config);
      if (!c.ourSettings) {
        // A context that would accept any suite, so the check on the session itself is seen.
        auto bare = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        bare->set_default_verify_paths();
        bare->set_verify_mode(asio::ssl::verify_peer);
        // Replaced before the stream below is built from this config, so that our side offers the
        // suites HTTP/2 prohibits too.
        config->Context = bare;
      }
      auto peerCtx = testsupport::ServerContext();
      // Capping the peer's version is what forces TLS 1.2 in the middle rows; our side could
      // otherwise agree on 1.3 and the cipher list would not matter.
      SSL_CTX_set_max_proto_version(peerCtx->native_handle(), c.serverMaxVersion);
      SSL_CTX_set_cipher_list(peerCtx->native_handle(), c.serverCiphers);
      TlsServerStream peer(std::move(sockets.Server), *peerCtx);
      conn::TlsStream ours(std::make_shared<conn::TcpStream>(std::move(sockets.Client)), *config,
                           "localhost");
      auto ex = co_await asio::this_coro::executor;
      // Started before the peer's handshake is awaited, since neither end can complete it alone.
      auto clientSide = Spawn(ex, WriteOne(ours));
      auto hs = co_await peer.Handshake();
      {
        // The write task holds a reference to ours, so it must end before the stream is closed and
        // destroyed, even where the handshake fails.
        std::function<bool()> pred13 = [&] { return clientSide->Done; };
        auto v = co_await WaitFor(pred13);
        EXPECT_TRUE(v);
      }
      // Counts as a handshake only if both ends succeeded, because one end can finish its part
      // before the other refuses.
      EXPECT_EQ(!hs && !clientSide->Result, c.wantHandshake)
          << hs.Text() << " / " << clientSide->Result.Text();
      if (!hs) {
        // CheckHttp2Tls returns an error for a prohibited session, so the negation means accepted.
        EXPECT_EQ(!CheckHttp2Tls(peer.Native()), c.wantAccepted);
      }
      ours.Close();
      peer.Close();
    });
  }
}

}  // namespace
}  // namespace bridge::http2
