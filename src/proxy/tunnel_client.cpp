#include "proxy/tunnel_client.hpp"

#include "conn/data_plane.hpp"
#include "conn/logged_conn.hpp"
#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::proxy::detail {

namespace asio = boost::asio;

asio::awaitable<bool> TunnelLeg::ReadMore() {
  if (ended_) co_return false;
  if (consumed_ == taken_.size() && consumed_ > 0) {
    taken_.clear();
    consumed_ = 0;
  }
  const std::size_t before = taken_.size();
  taken_.resize(before + data_plane::kTunnelClientRead);
  auto got = co_await client_.Body->Read(asio::buffer(taken_.data() + before, data_plane::kTunnelClientRead));
  taken_.resize(before + (got ? *got : 0));
  if (!got || *got == 0) {
    ended_ = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> TunnelLeg::ReadAtLeast(std::size_t n) {
  while (Taken().size() < n) {
    const bool more = co_await ReadMore();
    if (!more) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> TunnelLeg::Write(std::string_view bytes) {
  auto put = co_await client_.Answer->Write(asio::buffer(bytes.data(), bytes.size()));
  co_await client_.Answer->Flush();
  co_return static_cast<bool>(put);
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

TunnelLeg::Deadline::Deadline(TunnelLeg& leg, std::chrono::steady_clock::duration after)
    : timer_(std::make_shared<asio::steady_timer>(leg.ex_, after)), state_(std::make_shared<State>()) {
  auto wait = [timer = timer_, state = state_, body = leg.client_.Body]() -> asio::awaitable<void> {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->over) co_return;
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
