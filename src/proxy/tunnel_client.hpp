#pragma once
// A client of a local proxy that is one of this program's own tunnels, served in this process:
// the proxy reads the client's bytes from the tunnel's request body and writes its answers
// into the tunnel's answer, with no loopback connection between them. Each tunnel byte then
// crosses two sockets (the bridge connection and the application's) instead of four, and the
// tunnel holds one descriptor instead of three. Everything the cloud side and the application
// see (answers, replies, the target connection) is what the proxy gives a socket client.

#include "conn/pipes.hpp"
#include "proxy/relay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::proxy {

struct TunnelClient {
  std::shared_ptr<conn::ResponseWriter> Answer;
  std::shared_ptr<conn::RequestBody> Body;
  // The join's bound on an application's silence once the body ended.
  std::chrono::steady_clock::duration IdleAfterBody = conn::kJoinIdleAfterBody;
};

namespace detail {

// The client's side of the exchange before the relay: buffered reads from the body, writes
// into the answer, and the ways a proxy ends a client it does not relay.
class TunnelLeg {
 public:
  TunnelLeg(TunnelClient& client, boost::asio::any_io_executor ex) : client_(client), ex_(std::move(ex)) {}
  boost::asio::any_io_executor Executor() const { return ex_; }

  // Reads more of the body into Taken(); false once the body ended or failed (Ended() tells).
  boost::asio::awaitable<bool> ReadMore();
  // Reads until Taken() holds at least n bytes unconsumed; false when the body ends first.
  boost::asio::awaitable<bool> ReadAtLeast(std::size_t n);
  // Bytes read and not yet consumed.
  std::string_view Taken() const { return std::string_view(taken_).substr(consumed_); }
  void Consume(std::size_t n) { consumed_ += n; }
  // Everything read so far, consumed or not: what a socket client would have sent.
  const std::string& AllTaken() const { return taken_; }
  bool Ended() const { return ended_; }

  // Reads into buf, from what was taken first; 0 once the body ended or failed (Ended() tells).
  boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer buf);
  // Puts bytes back in front of what was taken, to be read (or relayed) first.
  void PutBack(std::string_view bytes);

  // Writes and flushes; false when the answer is gone.
  boost::asio::awaitable<bool> Write(std::string_view bytes);
  boost::asio::awaitable<bool> Write(std::span<const boost::asio::const_buffer> pieces);

  // What a socket client sees when the proxy closes its connection: the answer ends in order,
  // and the first bytes the client still sends (or its end) close the body.
  boost::asio::awaitable<void> Close();
  // A refusal: text, the answer ended, then what the client sends dropped until it ends or
  // linger passes, then as Close.
  boost::asio::awaitable<void> AnswerAndClose(std::string_view text,
                                              std::chrono::steady_clock::duration linger);

  // Relays between the body and target (the bytes left over in Taken() first) until the
  // tunnel ends, as Relay does between two sockets.
  boost::asio::awaitable<void> RelayTo(Socket target);

  // Closes the body when the returned guard's timer passes before it is destroyed: ends a
  // read the client takes too long with (Ended() is then true, as for a body that ended).
  class Deadline {
   public:
    Deadline(TunnelLeg& leg, std::chrono::steady_clock::duration after);
    ~Deadline();
    bool Passed() const { return state_->passed; }

    struct State {
      bool passed = false;
      bool over = false;  // the guard is gone: a timer that already fired must not close
    };

   private:
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<State> state_;
  };

 private:
  TunnelClient& client_;
  boost::asio::any_io_executor ex_;
  std::string taken_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
};

// The leg as a byte stream for Beast's HTTP reads and writes: reads take what the leg already
// holds first, each write goes out flushed. Its operations cannot be cancelled; a read that
// must end early is ended by a Deadline, which ends the body.
class TunnelStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit TunnelStream(TunnelLeg& leg) : leg_(leg) {}
  executor_type get_executor() const { return leg_.Executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::buffer_size(*it) > 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) { start(read(buf), std::move(handler)); },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> pieces(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> all) {
          start(write(std::move(all)), std::move(handler));
        },
        token, std::move(pieces));
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
  boost::asio::awaitable<Outcome> read(boost::asio::mutable_buffer buf);
  boost::asio::awaitable<Outcome> write(std::vector<boost::asio::const_buffer> pieces);

  template <class Handler>
  void start(boost::asio::awaitable<Outcome> op, Handler handler) {
    boost::asio::co_spawn(leg_.Executor(), std::move(op),
                          [handler = std::move(handler)](std::exception_ptr failed, Outcome outcome) mutable {
                            if (failed) outcome = {boost::asio::error::connection_aborted, 0};
                            std::move(handler)(outcome.first, outcome.second);
                          });
  }

  TunnelLeg& leg_;
};

}  // namespace detail

}  // namespace bridge::proxy
