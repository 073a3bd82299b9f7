#pragma once
// A tunnel as the cloud side holds it: an HTTP/2 stream on a proxy connection, through the
// program's local proxy (HTTP CONNECT or SOCKS5) to the application.

#include "application.hpp"
#include "platform.hpp"

#include "http2/client.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace bridge::bench {

struct Tunnel {
  std::optional<http2::Http2ClientStream> s;
  std::vector<std::uint8_t> early;  // answer bytes read past the proxy's handshake

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) {
    if (!early.empty()) {
      const std::size_t k = std::min(early.size(), buf.size());
      std::memcpy(buf.data(), early.data(), k);
      early.erase(early.begin(), early.begin() + static_cast<std::ptrdiff_t>(k));
      co_return k;
    }
    co_return co_await s->ResponseBody->Read(buf);
  }
  asio::awaitable<util::Error> Write(asio::const_buffer buf) {
    auto n = co_await s->RequestBody->Write(buf);
    if (!n) co_return n.error();
    co_return s->RequestBody->FlushNow();
  }
  // Reads until the answer holds at least n bytes past what `early` had.
  asio::awaitable<util::Error> ReadAtLeast(std::size_t n) {
    std::uint8_t buf[512];
    while (early.size() < n) {
      auto got = co_await s->ResponseBody->Read(asio::buffer(buf));
      if (!got) co_return got.error();
      early.insert(early.end(), buf, buf + *got);
    }
    co_return util::Error{};
  }
};

// Opens a tunnel through the program's local proxy to the application and sends it header.
asio::awaitable<util::Result<std::shared_ptr<Tunnel>>> OpenTunnel(
    std::shared_ptr<testsupport::ProxySession> proxy, Kind kind, std::uint16_t appPort, AppHeader header);

// The cloud side ends its half and reads the answer to its end.
asio::awaitable<void> CloseTunnel(std::shared_ptr<Tunnel> t);

}  // namespace bridge::bench
