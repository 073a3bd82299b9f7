#include "proxy/socks5_server.hpp"

#include "platform/file.hpp"
#include "platform/localtime.hpp"
#include "proxy/connect.hpp"
#include "proxy/listener.hpp"
#include "proxy/relay.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace bridge::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

Reply replyFor(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return kConnectionRefused;
  if (ec == asio::error::network_unreachable) return kNetworkUnreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::timed_out ||
      ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return kHostUnreachable;
  }
  return kGeneralFailure;
}

void logLine(const LineWriter& write, std::string_view message) {
  write(LogLinePrefix(std::time(nullptr)) + std::string(message) + "\n");
}

asio::awaitable<bool> readExactly(Socket& s, void* data, std::size_t size) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A reply with the bound address, or with 0.0.0.0:0 where none applies.
asio::awaitable<void> reply(Socket& s, Reply code, const tcp::endpoint& bound = {}) {
  std::vector<std::uint8_t> out{kVersion, code, 0};
  const auto addr = bound.address();
  if (addr.is_v6()) {
    out.push_back(kAtypIPv6);
    auto bytes = addr.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(kAtypIPv4);
    auto bytes = addr.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(bound.port() & 0xFF));
  co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serveClient(Socket client, std::shared_ptr<const LineWriter> log) {
  std::array<std::uint8_t, 2> greeting{};
  const bool greeted = co_await readExactly(client, greeting.data(), greeting.size());
  if (!greeted || greeting[0] != kVersion) co_return;
  std::array<std::uint8_t, 255> methods{};
  const bool gotMethods = co_await readExactly(client, methods.data(), greeting[1]);
  if (!gotMethods) co_return;
  const bool noAuthOffered = std::find(methods.begin(), methods.begin() + greeting[1], kNoAuthentication) !=
                             methods.begin() + greeting[1];
  const std::array<std::uint8_t, 2> choice{kVersion, noAuthOffered ? kNoAuthentication : kNoAcceptableMethod};
  auto [werr, wn] =
      co_await asio::async_write(client, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
  if (werr || !noAuthOffered) co_return;

  std::array<std::uint8_t, 4> request{};  // VER CMD RSV ATYP
  const bool gotRequest = co_await readExactly(client, request.data(), request.size());
  if (!gotRequest || request[0] != kVersion) co_return;
  std::string host;
  std::optional<tcp::endpoint> address;
  std::array<std::uint8_t, 256> raw{};
  bool gotAddress = false;
  switch (request[3]) {
    case kAtypIPv4: {
      gotAddress = co_await readExactly(client, raw.data(), 4);
      asio::ip::address_v4::bytes_type b;
      std::copy_n(raw.begin(), 4, b.begin());
      address.emplace(asio::ip::address_v4(b), 0);
      break;
    }
    case kAtypIPv6: {
      gotAddress = co_await readExactly(client, raw.data(), 16);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(raw.begin(), 16, b.begin());
      address.emplace(asio::ip::address_v6(b), 0);
      break;
    }
    case kAtypDomain: {
      const bool gotLength = co_await readExactly(client, raw.data(), 1);
      const std::size_t length = raw[0];
      if (gotLength) gotAddress = co_await readExactly(client, raw.data(), length);
      host.assign(reinterpret_cast<const char*>(raw.data()), length);
      // An empty name would resolve to this machine itself: no host was named at all.
      if (gotAddress && host.empty()) {
        co_await reply(client, kHostUnreachable);
        co_return;
      }
      break;
    }
    default:
      co_await reply(client, kAddressTypeNotSupported);
      co_return;
  }
  if (!gotAddress) co_return;
  std::array<std::uint8_t, 2> portBytes{};
  const bool gotPort = co_await readExactly(client, portBytes.data(), portBytes.size());
  if (!gotPort) co_return;
  const auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
  if (address) {
    address->port(port);
    host = address->address().to_string();
  }

  if (request[1] != kCmdConnect) {
    co_await reply(client, kCommandNotSupported);
    co_return;
  }
  auto connected = co_await ConnectTarget(client.get_executor(), host, port);
  if (!connected) {
    const bool v6 = address && address->address().is_v6();
    const auto shown = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    // The name is the client's text: it must not forge or colour a line of ours.
    logLine(*log, fmt::format("Failed to connect to {}: {}", util::EscapeControls(shown),
                              connected.error().Text()));
    co_await reply(client, replyFor(connected.error().Code()));
    co_return;
  }
  Socket& target = *connected;
  boost::system::error_code ignored;
  co_await reply(client, kSucceeded, target.local_endpoint(ignored));
  co_await Relay(client, target);
}

}  // namespace

std::string LogLinePrefix(std::time_t t) {
  const auto lt = platform::ToLocalTime(t);
  const auto& f = lt.fields;
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                     f.tm_hour, f.tm_min, f.tm_sec);
}

Socks5Server::Socks5Server(asio::any_io_executor ex, LineWriter writeLine)
    : LoopbackListener(
          std::move(ex),
          [log = std::make_shared<const LineWriter>(std::move(writeLine))](Socket s) {
            return serveClient(std::move(s), log);
          },
          "SOCKS5 proxy client") {}

util::Result<std::shared_ptr<Socks5Server>> Socks5Server::Create(asio::any_io_executor ex,
                                                                 LineWriter writeLine) {
  if (!writeLine) {
    writeLine = [](std::string_view line) {
      std::error_code ignored;
      platform::WriteAll(platform::StandardOutput(), line, ignored);
    };
  }
  return std::make_shared<Socks5Server>(std::move(ex), std::move(writeLine));
}

}  // namespace bridge::proxy
