// Half-closing a connection, and the join's bound on an application that never closes after
// the tunnel's body ended.

#include "conn/dial.hpp"
#include "conn/pipes.hpp"
#include "conn/streams.hpp"
#include "support/conn_doubles.hpp"
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace bridge::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// One coroutine plays both ends: the dialled side sends "request" and shuts its sending half, the
// accepted socket reads to the end and then answers over the direction that is still open.
TEST(LoggedConn, CloseWriteLetsThePeerSeeTheEndAndStillAnswer) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the address to dial can only be built after the
  // bind.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto script = [&]() -> asio::awaitable<void> {
    auto dialled = co_await Dial(addr, "local", std::nullopt, "");
    EXPECT_TRUE(dialled);
    if (!dialled) co_return;
    auto c = *dialled;
    // Accepting after the dial does not deadlock, because the listening socket's backlog completes
    // the handshake before anyone accepts.
    tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    asio::ip::tcp::no_delay nodelay;
    c->GetRawTCPConnection()->get_option(nodelay);
    EXPECT_TRUE(nodelay.value());

    auto wrote = co_await c->Write(asio::buffer(std::string("request")));
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(c->CloseWrite());
    std::string got;
    // With no completion condition this reads until an error, so eof is the successful outcome;
    // as_tuple returns it as a value instead of throwing.
    auto [ec, n] =
        co_await asio::async_read(peer, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);  // everything, then the end
    EXPECT_EQ(got, "request");
    co_await asio::async_write(peer, asio::buffer(std::string("answer")), asio::use_awaitable);
    std::string back(6, '\0');
    std::size_t have = 0;
    // A Read may deliver only part of the answer, say 2 bytes and then 4, so the loop advances by
    // what arrived.
    while (have < back.size()) {
      auto r = co_await c->Read(asio::buffer(back.data() + have, back.size() - have));
      EXPECT_TRUE(r);
      if (!r) break;
      have += *r;
    }
    EXPECT_EQ(back, "answer");
    const std::string late = "x";
    auto lateWrite = co_await c->Write(asio::buffer(late));
    EXPECT_FALSE(lateWrite) << "a write after CloseWrite must fail";
  };
  ASSERT_TRUE(testsupport::RunFor(io, script(), 5s));
}

// A body that ends at once.
class EndedBody final : public RequestBody {
 public:
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer) override {
    co_return util::Error{asio::error::eof};
  }
  util::Error Close() override { return {}; }
};

// The peer stays open for the whole script, so only the join's own bound can end it.
TEST(JoinInClient, AnApplicationThatNeverClosesIsCutAfterTheBoundOnceTheBodyEnded) {
  asio::io_context io;
  auto pair = testing::MakeLoopbackPair(io);
  auto response = std::make_shared<testing::FakeResponse>();
  auto script = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(pair.peer, asio::buffer(std::string("late")), asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    auto counts = co_await JoinInClient(response, std::make_shared<EndedBody>(), pair.conn);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower limit catches a cut that comes too early; the 2s above it allows for scheduling
    // delay.
    EXPECT_GE(took, kJoinIdleAfterBody);
    EXPECT_LT(took, kJoinIdleAfterBody + 2s);
    // The 4 bytes of "late".
    EXPECT_EQ(counts.first, 4);
    EXPECT_EQ(response->delivered, "late");  // relayed while the application still had its side open
    EXPECT_EQ(response->finished, 0);
    EXPECT_EQ(response->aborted, 1);  // cut, not complete
    EXPECT_TRUE(dynamic_cast<TcpStream&>(*pair.conn->GetRawConnection()).IsClosed());
  };
  // Longer than the upper limit above, so a slow join fails on the timing check rather than here.
  ASSERT_TRUE(testsupport::RunFor(io, script(), kJoinIdleAfterBody + 5s));
}

}  // namespace
}  // namespace bridge::conn
