#pragma once
// The loopback listener both local proxies serve from.

#include "proxy/relay.hpp"
#include "proxy/tunnel_client.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bridge::proxy {

// Opens acceptor on 127.0.0.1:port (0: the system picks) and returns the bound port. The
// proxies are for this machine's own tunnel legs: nothing else may reach them.
util::Result<std::uint16_t> ListenLoopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Counts a proxy's clients, those on its listener and the tunnels it serves in process alike.
// Once most of a large crowd is gone (a burst of browsers, of tunnels, or of hostile clients
// holding heads), the memory they freed goes back to the system: the allocator would otherwise
// keep it for the rest of the process. Tunnels come from every event loop, so the counts
// have a lock.
class ClientBurst {
 public:
  void Started();
  void Ended();

 private:
  static constexpr std::size_t kLargeCrowd = 64;
  std::mutex mu_;
  std::size_t active_ = 0;
  std::size_t peak_ = 0;   // the most clients at once since the last time none was left
  std::size_t level_ = 0;  // the count at the last release, or more clients since
};

// Accepts until the listener fails (or is closed) and returns that error. Each client gets
// TCP_NODELAY and a task of its own on the acceptor's executor; task names the task in the
// warning a thrown failure leaves, and must outlive the process (a literal). burst counts the
// clients (a new one when null).
boost::asio::awaitable<util::Error> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::function<boost::asio::awaitable<void>(Socket)> serve,
                                               std::string_view task,
                                               std::shared_ptr<ClientBurst> burst = {});

// What both local proxies are from the outside: a listener on 127.0.0.1 that serves each
// client with the proxy's own handler. The object must outlive Serve; the client tasks hold
// nothing of it and run on after it is gone. Listen, Serve and Close belong to the listener's
// executor; ServeTunnel and ListeningPort may be called from any event loop.
class LoopbackListener {
 public:
  using ClientHandler = std::function<boost::asio::awaitable<void>(Socket)>;

  // Listens on 127.0.0.1:port (0: the system picks); returns the bound port.
  util::Result<std::uint16_t> Listen(std::uint16_t port);
  // Serves clients of a successful Listen, each in a task of its own, until the listener fails
  // or Close is called; returns that error.
  boost::asio::awaitable<util::Error> Serve();
  // Listen, then Serve: a failure to listen is returned at once.
  boost::asio::awaitable<util::Error> Serve(std::uint16_t port);
  // Stops listening; clients already accepted are served to their end.
  void Close();
  // The port a successful Listen bound, while the listener is open; 0 otherwise.
  std::uint16_t ListeningPort() const;
  // Clients the listener accepted so far.
  std::size_t ClientsAccepted() const { return accepted_; }

  // Serves one of this program's own tunnels as a client, in this process, until the tunnel
  // ends; the caller's executor runs it, and everything it opens lives there.
  boost::asio::awaitable<void> ServeTunnel(TunnelClient client);
  virtual ~LoopbackListener() = default;

 protected:
  // task names a client's task in the warning its thrown failure leaves (a literal).
  LoopbackListener(boost::asio::any_io_executor ex, ClientHandler serve, std::string_view task);
  // ServeTunnel's work, each proxy its own.
  virtual boost::asio::awaitable<void> serveTunnel(TunnelClient client) = 0;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  ClientHandler serve_;
  std::string_view task_;
  std::size_t accepted_ = 0;
  std::atomic<std::uint16_t> port_{0};  // kept apart: tunnels on other loops read it
  std::shared_ptr<ClientBurst> burst_;
};

}  // namespace bridge::proxy
