#pragma once
// The cloud side's way into a bridge client, on loopback: a TCP listener on 127.0.0.1 that
// any HTTP client (curl, a browser) uses as its forward proxy. Each accepted connection
// becomes one tunnel request on the client's newest proxy connection of the loopback bridge
// server (ReqProxy goes out on the newest control connection when none is open), and the
// connection's bytes are the request body while the answer body comes back on it. A
// half-close either way is passed on: the end of what the TCP peer sends ends the request
// body, the end of the answer body shuts down our sending side.
//
// When no client is there to carry the tunnel within the wait, the TCP peer gets a short
// "502 Bad Gateway" saying why, so a curl user sees the reason instead of a bare reset.
//
// Threading: like the bridge server it uses, it lives on the io_context given to it; the
// server must outlive it.

#include "support/bridge_server.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bridge::tools {

struct TunnelEntryOptions {
  std::uint16_t Port = 0;  // on 127.0.0.1; 0: one the system picks
  // How long a connection waits for a control connection, and then for the proxy connection
  // its ReqProxy asks for, and then for StartProxy.
  testsupport::WaitDuration ClientWait = std::chrono::seconds(10);
  // One line per tunnel opened, refused or ended; none when empty.
  std::function<void(const std::string&)> Log;
};

class TunnelEntry {
 public:
  // Listens at once; throws when the port cannot be bound.
  TunnelEntry(boost::asio::io_context& io, testsupport::LoopbackBridgeServer& server,
              TunnelEntryOptions options = {});
  // Stops accepting; tunnels already open run on until either side ends them.
  ~TunnelEntry();
  TunnelEntry(const TunnelEntry&) = delete;
  TunnelEntry& operator=(const TunnelEntry&) = delete;

  std::uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  int Opened() const;           // tunnel requests opened so far
  int Refused() const;          // connections answered 502

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge::tools
