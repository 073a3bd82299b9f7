// A tunnel (HTTP/2 request joined with a local leg) under faults, end to end on loopback: our
// HTTP/2 client as the bridge side, our server with a handler that dials the application and
// joins, and a plain socket as the application. Every row ends with the local leg closed and,
// where the connection lives on, every received body byte handed back to the connection's
// flow-control window.

#include "conn/data_plane.hpp"
#include "conn/dial.hpp"
#include "conn/pipes.hpp"
#include "conn/streams.hpp"
#include "support/http2_polls.hpp"
#include "support/scripted_conn.hpp"
#include "util/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace bridge::http2 {
namespace {

using namespace h2testing;

// The private application's end of the local leg.
struct App {
  std::shared_ptr<tcp::socket> Socket;
  std::string Received;
  std::string Ending;  // how its reading ended: "eof", "reset", or the error
  bool Done = false;
};

asio::awaitable<void> Drain(std::shared_ptr<App> app) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto [ec, n] =
        co_await app->Socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    app->Received.append(buf.data(), n);
    if (!ec) continue;
    app->Ending = ec == asio::error::eof                ? "eof"
                  : ec == asio::error::connection_reset ? "reset"
                                                        : ec.message();
    break;
  }
  app->Done = true;
}

asio::awaitable<std::string> ReadN(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

asio::awaitable<util::Error> Send(Http2BodyWriter& w, std::string data) {
  auto wrote = co_await w.Write(asio::buffer(data));
  if (!wrote) co_return wrote.error();
  co_return w.FlushNow();
}

// The server's service, ended from outside when stop is woken.
asio::awaitable<util::Error> ServeUntil(Http2Server& server, util::Signal& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (server.Run() || stop.Wait());
  if (ended.index() == 1) co_return util::Error{"ended from outside"};
  co_return std::get<0>(ended);
}

struct Tunnel {
  explicit Tunnel(asio::any_io_executor ex)
      : Ex(ex), AppListener(ex, {asio::ip::make_address("127.0.0.1"), 0}), StopServer(ex) {}

  asio::awaitable<void> Start() {
    auto sockets = co_await ConnectedSockets();
    const std::string addr = "127.0.0.1:" + std::to_string(AppListener.local_endpoint().port());
    auto leg = Leg;
    auto joined = JoinEnded;
    Http2Handler handler = [addr, leg, joined](std::shared_ptr<Http2ResponseWriter> w,
                                               std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
      auto c = co_await conn::Dial(addr, "local", std::nullopt, "");
      if (!c) {
        w->Reset();
        co_return;
      }
      // A small send buffer: an application that does not read blocks the join's writes soon.
      boost::system::error_code ignored;
      (*c)->GetRawTCPConnection()->set_option(asio::socket_base::send_buffer_size(4096), ignored);
      *leg = *c;
      co_await conn::JoinInClient(w, r->Body, *c);
      *joined = true;
    };
    Client = std::make_unique<Http2Client>(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
    Server = std::make_unique<Http2Server>(std::make_shared<conn::TcpStream>(std::move(sockets.Server)),
                                           Http2ServerSettings{}, handler);
    ClientRun = Spawn(Ex, Client->Run());
    ServerRun = Spawn(Ex, ServeUntil(*Server, StopServer));
    Http2ClientRequest req;
    req.Method = "PUT";
    req.Authority = "bridge.test";
    auto s = Client->Request(req);
    EXPECT_TRUE(s);
    if (s) Stream.emplace(*s);
    // The application: accepted, not yet reading.
    Application->Socket =
        std::make_shared<tcp::socket>(co_await AppListener.async_accept(asio::use_awaitable));
  }

  void StartDraining() { asio::co_spawn(Ex, Drain(Application), asio::detached); }

  bool LegClosed() const {
    return *Leg != nullptr && dynamic_cast<conn::TcpStream&>(*(*Leg)->GetRawConnection()).IsClosed();
  }

  asio::any_io_executor Ex;
  tcp::acceptor AppListener;
  util::Signal StopServer;
  std::shared_ptr<App> Application = std::make_shared<App>();
  std::shared_ptr<std::shared_ptr<conn::LoggedConn>> Leg =
      std::make_shared<std::shared_ptr<conn::LoggedConn>>();
  std::shared_ptr<bool> JoinEnded = std::make_shared<bool>(false);
  std::unique_ptr<Http2Client> Client;
  std::unique_ptr<Http2Server> Server;
  std::shared_ptr<Task<util::Error>> ClientRun, ServerRun;
  std::optional<Http2ClientStream> Stream;
};

TEST(TunnelFaults, EveryEndClosesTheLocalLegAndGivesTheWindowBack) {
  struct Row {
    const char* name;
    std::function<asio::awaitable<void>(Tunnel&)> script;
    const char* appEnding;      // how the application's reading ends; "" when it closes itself
    bool connectionLivesOn;     // the window can be checked
    bool writeBlocked = false;  // the join is stuck writing to the application when it ends
  };
  const Row rows[] = {
      {"stream reset while the application does not read",
       [](Tunnel& t) -> asio::awaitable<void> {
         auto big = Spawn(t.Ex, Send(*t.Stream->RequestBody, std::string(1 << 20, 'x')));
         // Most of a stream window stuck at the server, unread.
         auto stuck = co_await WaitFor(
             [&] { return t.Client->SendWindow() <= data_plane::kConnectionWindow - (512 << 10); });
         EXPECT_TRUE(stuck) << t.Client->SendWindow();
         t.Stream->RequestBody->Reset(kHttp2Cancel);
         t.StartDraining();
       },
       "reset", true, true},
      {"connection dropped mid-body",
       [](Tunnel& t) -> asio::awaitable<void> {
         auto sent = co_await Send(*t.Stream->RequestBody, "half a request");
         EXPECT_FALSE(sent);
         auto got1 = co_await ReadN(*t.Application->Socket, 14);
         EXPECT_EQ(got1, "half a request");
         t.StartDraining();
         t.Client->Close();
       },
       "reset", false},
      {"session cancelled from outside",
       [](Tunnel& t) -> asio::awaitable<void> {
         auto sent = co_await Send(*t.Stream->RequestBody, "half a request");
         EXPECT_FALSE(sent);
         auto got2 = co_await ReadN(*t.Application->Socket, 14);
         EXPECT_EQ(got2, "half a request");
         t.StartDraining();
         t.StopServer.Wake();
         auto ended = co_await WaitFor([&] { return t.ClientRun->Done; });
         EXPECT_TRUE(ended);  // the connection was closed, not just left
       },
       "reset", false},
      {"reply after the body ended arrives whole",
       [](Tunnel& t) -> asio::awaitable<void> {
         auto sent = co_await Send(*t.Stream->RequestBody, "question");
         EXPECT_FALSE(sent);
         EXPECT_FALSE(t.Stream->RequestBody->Finish());
         // The application reads the whole request up to its end, then answers and closes.
         auto got3 = co_await ReadN(*t.Application->Socket, 8);
         EXPECT_EQ(got3, "question");
         char rest[16];
         auto [endEc, endN] = co_await t.Application->Socket->async_read_some(
             asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
         EXPECT_EQ(endN, 0u);
         EXPECT_EQ(endEc, asio::error::eof);
         std::string reply(300 << 10, 'r');
         auto [wec, wn] = co_await asio::async_write(*t.Application->Socket, asio::buffer(reply),
                                                     asio::as_tuple(asio::use_awaitable));
         EXPECT_FALSE(wec);
         t.Application->Socket->close();
         auto got = co_await ReadAll(*t.Stream->ResponseBody);
         EXPECT_TRUE(got) << ErrText(got);
         if (got) {
           EXPECT_TRUE(*got == reply) << got->size();
         }
       },
       "", true},
      {"application closes first: the answer ends, the body goes on",
       [](Tunnel& t) -> asio::awaitable<void> {
         auto sent = co_await Send(*t.Stream->RequestBody, "ping");
         EXPECT_FALSE(sent);
         auto got4 = co_await ReadN(*t.Application->Socket, 4);
         EXPECT_EQ(got4, "ping");
         co_await asio::async_write(*t.Application->Socket, asio::buffer(std::string("pong")),
                                    asio::use_awaitable);
         t.Application->Socket->shutdown(tcp::socket::shutdown_send);
         auto got = co_await ReadAll(*t.Stream->ResponseBody);  // ends with END_STREAM
         EXPECT_TRUE(got) << ErrText(got);
         if (got) {
           EXPECT_EQ(*got, "pong");
         }
         sent = co_await Send(*t.Stream->RequestBody, "more");
         EXPECT_FALSE(sent);
         auto got5 = co_await ReadN(*t.Application->Socket, 4);
         EXPECT_EQ(got5, "more");
         EXPECT_FALSE(t.Stream->RequestBody->Finish());
         t.StartDraining();
       },
       "eof", true},
      {"local leg reset: the stream is reset with INTERNAL_ERROR",
       [](Tunnel& t) -> asio::awaitable<void> {
         auto sent = co_await Send(*t.Stream->RequestBody, "ping");
         EXPECT_FALSE(sent);
         auto got6 = co_await ReadN(*t.Application->Socket, 4);
         EXPECT_EQ(got6, "ping");
         t.Application->Socket->set_option(asio::socket_base::linger(true, 0));
         t.Application->Socket->close();
         auto got = co_await ReadAll(*t.Stream->ResponseBody);
         EXPECT_EQ(ErrText(got), "http2: stream reset: INTERNAL_ERROR");
       },
       "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunTest(
        [&]() -> asio::awaitable<void> {
          Tunnel t(co_await asio::this_coro::executor);
          co_await t.Start();
          if (!t.Stream) co_return;
          co_await row.script(t);
          auto closed = co_await WaitFor([&] { return *t.JoinEnded && t.LegClosed(); });
          EXPECT_TRUE(closed) << "join ended " << *t.JoinEnded << ", leg closed " << t.LegClosed();
          if (*row.appEnding != '\0') {
            auto seen = co_await WaitFor([&] { return t.Application->Done; });
            EXPECT_TRUE(seen);
            bool endingAsExpected = t.Application->Ending == row.appEnding;
#ifdef _WIN32
            // Under wine, where the Windows build's tests run, closing a socket with linger 0
            // while one of its overlapped writes is still pending is not always a reset: the
            // application may read an end of stream instead.
            if (row.writeBlocked && t.Application->Ending == "eof") endingAsExpected = true;
#endif
            EXPECT_TRUE(endingAsExpected) << t.Application->Ending << " instead of " << row.appEnding;
          }
          if (row.connectionLivesOn) {
            // Every byte the client sent was read or dropped, and its window handed back.
            auto whole = co_await WaitFor([&] { return t.Server->UnconsumedBytes() == 0; });
            EXPECT_TRUE(whole) << t.Server->UnconsumedBytes();
          } else {
            auto over = co_await WaitFor([&] { return t.ServerRun->Done && t.ClientRun->Done; });
            EXPECT_TRUE(over);
          }
          t.Client->Close();
          t.Server->Close();
          auto stopped = co_await WaitFor([&] { return t.ServerRun->Done && t.ClientRun->Done; });
          EXPECT_TRUE(stopped);
        },
        std::chrono::seconds(20));
  }
}

// The request body goes from the stream's queue to the local leg with no buffer in between,
// and its window comes back only for bytes the leg took: an application that stops reading
// holds the cloud side back by exactly what it left unread, wherever those bytes wait.
TEST(TunnelFaults, RequestWindowComesBackOnlyForBytesTheApplicationTook) {
  RunTest(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        constexpr std::size_t kTotal = 100000, kTaken = 10000;
        auto app = std::make_shared<testsupport::ScriptedConn>(ex);
        app->TakeAtMost = kTaken;
        auto sockets = co_await ConnectedSockets();
        Http2Handler handler = [app](std::shared_ptr<Http2ResponseWriter> w,
                                     std::shared_ptr<Http2Request> r) -> asio::awaitable<void> {
          co_await conn::JoinInClient(w, r->Body, app);
        };
        Http2Client client(std::make_shared<conn::TcpStream>(std::move(sockets.Client)));
        Http2Server server(std::make_shared<conn::TcpStream>(std::move(sockets.Server)),
                           Http2ServerSettings{}, handler);
        auto clientRun = Spawn(ex, client.Run());
        auto serverRun = Spawn(ex, server.Run());
        Http2ClientRequest req;
        req.Method = "PUT";
        req.Authority = "bridge.test";
        auto stream = client.Request(req);
        CO_ASSERT_TRUE(stream);
        auto sent = Spawn(ex, Send(*stream->RequestBody, std::string(kTotal, 'x')));

        auto stalled = [&] { return server.ReceivedBytes() == kTotal && app->WriteWaiting; };
        auto held = co_await WaitFor(stalled);
        EXPECT_TRUE(held) << "received " << server.ReceivedBytes() << ", taken " << app->Taken;
        EXPECT_EQ(server.UnconsumedBytes() + app->Taken, kTotal) << "taken " << app->Taken;

        // Once the application reads on, the rest arrives and the whole window comes back.
        app->Release();
        auto drained = [&] { return app->Taken == kTotal && server.UnconsumedBytes() == 0; };
        auto back = co_await WaitFor(drained);
        EXPECT_TRUE(back) << "taken " << app->Taken << ", unconsumed " << server.UnconsumedBytes();
        std::string got;
        for (const auto& w : app->Writes) got += w;
        EXPECT_TRUE(got == std::string(kTotal, 'x'));
        auto sendDone = [sent] { return sent->Done; };
        auto finished = co_await WaitFor(sendDone);
        EXPECT_TRUE(finished);
        client.Close();
        server.Close();
        auto bothDone = [&] { return serverRun->Done && clientRun->Done; };
        auto stopped = co_await WaitFor(bothDone);
        EXPECT_TRUE(stopped);
      },
      std::chrono::seconds(30));
}

}  // namespace
}  // namespace bridge::http2
