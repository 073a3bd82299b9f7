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
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::proxy {

struct TunnelClient {
  std::shared_ptr<conn::ResponseWriter> Answer;
  std::shared_ptr<conn::RequestBody> Body;
  // The join's bound on an application's silence once the body ended.
  std::chrono::steady_clock::duration IdleAfterBody = conn::kJoinIdleAfterBody;
  // Serves the rest over a real connection to the proxy's listener, the given bytes (already
  // taken from the body) sent first: for what the proxy serves only on a socket.
  std::function<boost::asio::awaitable<void>(std::string taken)> HandOver;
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

  // Writes and flushes; false when the answer is gone.
  boost::asio::awaitable<bool> Write(std::string_view bytes);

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

}  // namespace detail

}  // namespace bridge::proxy
