/*
 * Presents a proxy client as one byte stream: input is read from the client's Body, output goes to
 * its Answer. Bytes read ahead while a request is parsed wait in taken_, with consumed_ marking
 * how far they are used, and later reads or the relay take them first. Once ended_ is set, no
 * method reads from the body again. TunnelStream puts error codes on top of the leg, and Deadline
 * limits a wait by closing the body.
 */
#include "proxy/tunnel_client.hpp"

#include "conn/data_plane.hpp"
#include "conn/logged_conn.hpp"
#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace bridge::proxy::detail {

namespace asio = boost::asio;

asio::awaitable<bool> TunnelLeg::ReadMore() {
  if (ended_) co_return false;
  // Starts again at the front once everything is used, so the string does not grow with the whole
  // stream.
  if (consumed_ == taken_.size() && consumed_ > 0) {
    taken_.clear();
    consumed_ = 0;
  }
  const std::size_t before = taken_.size();
  // Grows first so the read lands behind the held bytes, then cuts back to what came: 10 held and
  // 300 read leave 310, a failure leaves 10. The string may move, so earlier views into it become
  // invalid.
  taken_.resize(before + data_plane::kTunnelClientRead);
  auto got = co_await client_.Body->Read(asio::buffer(taken_.data() + before, data_plane::kTunnelClientRead));
  taken_.resize(before + (got ? *got : 0));
  if (!got || *got == 0) {
    ended_ = true;
    co_return false;
  }
  co_return true;
}

// May leave more than n bytes held; on false, the bytes that did arrive stay in the buffer.
asio::awaitable<bool> TunnelLeg::ReadAtLeast(std::size_t n) {
  while (Taken().size() < n) {
    const bool more = co_await ReadMore();
    if (!more) co_return false;
  }
  co_return true;
}

// Returns held bytes alone, even if they fill only part of buf, and never waits while there are
// some. For a non-empty buf, 0 means the stream has ended.
asio::awaitable<std::size_t> TunnelLeg::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  if (Taken().empty()) {
    if (ended_) co_return 0;
    // Swapping releases the memory, which clear() need not do; from here on reads go straight into
    // the caller's buffer.
    std::string().swap(taken_);
    consumed_ = 0;
    auto got = co_await client_.Body->Read(buf);
    if (!got || *got == 0) {
      ended_ = true;
      co_return 0;
    }
    co_return *got;
  }
  const std::size_t n = std::min(buf.size(), Taken().size());
  std::copy_n(Taken().data(), n, static_cast<char*>(buf.data()));
  Consume(n);
  co_return n;
}

void TunnelLeg::PutBack(std::string_view bytes) {
  if (bytes.empty()) return;
  // The new string is complete before it is assigned, so bytes may point into taken_. With "cd"
  // unread, putting back "ab" gives "abcd".
  taken_ = std::string(bytes) + std::string(Taken());
  consumed_ = 0;
}

asio::awaitable<bool> TunnelLeg::Write(std::string_view bytes) {
  // Lives in this coroutine's frame, so the span stays valid across the wait; the caller must keep
  // the bytes themselves alive.
  const asio::const_buffer piece(bytes.data(), bytes.size());
  co_return co_await Write(std::span<const asio::const_buffer>(&piece, 1));
}

asio::awaitable<bool> TunnelLeg::Write(std::span<const asio::const_buffer> pieces) {
  bool put = true;
  for (const auto& piece : pieces) {
    if (piece.size() == 0) continue;
    auto wrote = co_await client_.Answer->Write(piece);
    if (!wrote) {
      put = false;
      break;
    }
  }
  // Runs after a failed write too, so pieces already accepted are still flushed; the result
  // reflects the writes alone.
  co_await client_.Answer->Flush();
  co_return put;
}

asio::awaitable<void> TunnelLeg::Close() {
  client_.Answer->Finish();
  // A socket client's next bytes would meet a closed connection, and its end an ended one.
  if (!ended_) co_await ReadMore();
  client_.Body->Close();
}

asio::awaitable<void> TunnelLeg::AnswerAndClose(std::string_view text,
                                                std::chrono::steady_clock::duration linger) {
  const bool answered = co_await Write(text);
  if (answered) {
    client_.Answer->Finish();
    // The loop has no limit of its own: it ends when the body ends or fails, and this closes the
    // body after linger.
    Deadline bound(*this, linger);
    for (;;) {
      const bool more = co_await ReadMore();
      if (!more) break;
      taken_.clear();  // dropped, as the proxy drops what a refused client still sends
      consumed_ = 0;
    }
  }
  co_await Close();
}

asio::awaitable<void> TunnelLeg::RelayTo(Socket target) {
  auto app = conn::wrapTCPConn(std::move(target), "local", log::EmptyFields);
  if (!app) {
    co_await Close();
    co_return;
  }
  // Bytes the client sent right behind its request belong to the tunnel.
  const std::string_view early = Taken();
  // These bytes go out before the relay starts, which keeps the stream in order. early points into
  // taken_, so that is released only after the write.
  if (!early.empty()) {
    auto put = co_await app->Write(asio::buffer(early.data(), early.size()));
    if (!put) {
      app->Close();
      co_await Close();
      co_return;
    }
  }
  std::string().swap(taken_);
  consumed_ = 0;
  co_await conn::JoinInClient(client_.Answer, client_.Body, app, client_.IdleAfterBody,
                              conn::JoinedLeg::Relayed);
  app->Close();
}

asio::awaitable<TunnelStream::Outcome> TunnelStream::read(asio::mutable_buffer buf) {
  // Without this, the 0 that ReadSome returns for an empty buffer would be reported as end of
  // stream.
  if (buf.size() == 0) co_return Outcome{};
  const std::size_t n = co_await leg_.ReadSome(buf);
  if (n == 0) co_return Outcome{asio::error::eof, 0};
  co_return Outcome{{}, n};
}

asio::awaitable<TunnelStream::Outcome> TunnelStream::write(std::vector<asio::const_buffer> pieces) {
  const std::size_t size = asio::buffer_size(pieces);
  const bool put = co_await leg_.Write(pieces);
  // Reports 0 bytes even if earlier pieces were already written.
  if (!put) co_return Outcome{asio::error::broken_pipe, 0};
  co_return Outcome{{}, size};
}

TunnelLeg::Deadline::Deadline(TunnelLeg& leg, std::chrono::steady_clock::duration after)
    : timer_(std::make_shared<asio::steady_timer>(leg.ex_, after)), state_(std::make_shared<State>()) {
  // The task holds its own copies of timer, state and body and no reference to the leg, so it may
  // outlive both the leg and this object.
  auto wait = [timer = timer_, state = state_, body = leg.client_.Body]() -> asio::awaitable<void> {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A timer that has already expired completes without an error even if it is cancelled
    // afterwards, so over is checked as well.
    if (ec || state->over) co_return;
    // Set before the close, so whoever the close wakes can already see that the time ran out.
    state->passed = true;
    body->Close();
  };
  asio::co_spawn(
      leg.ex_, std::move(wait),
      task::OnTaskEnd({"Error in local proxy task %v; stack: %v", "tunnel client deadline", nullptr}));
}

TunnelLeg::Deadline::~Deadline() {
  state_->over = true;
  timer_->cancel();
}

}  // namespace bridge::proxy::detail
