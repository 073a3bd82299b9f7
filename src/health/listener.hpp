#pragma once
// The health and metrics listener supervisors scrape: GET /healthz, /readyz and /metrics over
// plain HTTP/1.1. Off unless BRIDGE_CLIENT_METRICS names where to listen.

#include "health/pages.hpp"
#include "health/stats.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::health {

// The environment variable that turns the listener on.
inline constexpr std::string_view kMetricsVariable = "BRIDGE_CLIENT_METRICS";

// "[host:]port": an IP address (IPv6 in brackets) or "localhost", then a port from 0 to 65535
// (0: one the system picks, named in the start-up line); a port alone means 127.0.0.1. The
// error says what is wrong with the value.
util::Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view value);

struct ListenerSettings {
  // The longest a heartbeat may go unanswered while the bridge still counts as ready.
  std::chrono::steady_clock::duration StaleAfter = std::chrono::seconds(20);
  BuildInfo Build;
};

// Listens at once (so that a bad address fails start-up) and serves each client from a task
// of its own on ex until the process ends. stats must outlive the listener.
class Listener {
 public:
  static util::Result<std::shared_ptr<Listener>> Start(boost::asio::any_io_executor ex,
                                                       const boost::asio::ip::tcp::endpoint& at,
                                                       const Stats& stats, ListenerSettings settings);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  void Close();

  struct Private;
  explicit Listener(std::shared_ptr<Private> p) : p_(std::move(p)) {}

 private:
  std::shared_ptr<Private> p_;
};

}  // namespace bridge::health
