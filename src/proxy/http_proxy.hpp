#pragma once
// The local HTTP forward proxy: plain requests with an absolute http URL are forwarded (through
// the upstream proxy that the standard proxy environment variables name, if any), CONNECT
// opens a direct tunnel. No authentication, no interception, no log lines of its own.

#include "proxy/limits.hpp"
#include "proxy/listener.hpp"
#include "proxy/targets.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace bridge::proxy {

// The time bounds of a client connection; tests shorten them.
struct HttpProxyTimings {
  std::chrono::steady_clock::duration RequestHead = limits::kRequestHeadTimeout;
  std::chrono::steady_clock::duration LingerAfterRefusal = limits::kLingerAfterRefusal;
};

class HttpProxy final : public LoopbackListener {
 public:
  // Reads the proxy environment variables now, once, as a default HTTP client does.
  explicit HttpProxy(boost::asio::any_io_executor ex, HttpProxyTimings timings = {});

  struct Settings;

 protected:
  boost::asio::awaitable<void> serveTunnel(TunnelClient client) override;

 private:
  HttpProxy(boost::asio::any_io_executor ex, std::shared_ptr<const Settings> settings);

  std::shared_ptr<const Settings> settings_;
};

}  // namespace bridge::proxy
