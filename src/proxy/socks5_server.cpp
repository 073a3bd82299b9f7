/*
 * Speaks the server side of SOCKS5 for CONNECT without authentication, then relays bytes between
 * client and target. One handshake template serves two kinds of client, a socket and an in-process
 * tunnel, through wrappers with the same set of operations. The steps run strictly in order:
 * greeting, method choice, request, connection to the target, reply, relay. A handshake that stops
 * early returns false, and serveClient then closes the client. Client tasks share the log writer
 * by pointer, so it lives as long as the last of them.
 */
#include "proxy/socks5_server.hpp"

#include "conn/socks5.hpp"
#include "platform/file.hpp"
#include "platform/localtime.hpp"
#include "proxy/connect.hpp"
#include "proxy/listener.hpp"
#include "proxy/relay.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace bridge::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using namespace conn::socks5;

// Timeouts and failed name lookups are both reported as an unreachable host; an error with no
// closer match becomes a general failure.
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
  // The line goes out in one call, newline included, so a writer that locks per call keeps it
  // whole.
  write(LogLinePrefix(std::time(nullptr)) + std::string(message) + "\n");
}

// A client on a socket of its own.
class SocksSocketClient {
 public:
  explicit SocksSocketClient(Socket s) : s_(std::move(s)) {}
  asio::any_io_executor Executor() { return s_.get_executor(); }
  asio::awaitable<bool> ReadExactly(void* data, std::size_t size) {
    auto [ec, n] =
        co_await asio::async_read(s_, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<bool> Write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // The socket closes when the client's task ends.
  asio::awaitable<void> Close() { co_return; }
  // The target is taken by value because Relay only holds references: this coroutine's frame keeps
  // the socket alive until both directions have ended.
  asio::awaitable<void> RelayTo(Socket target) { co_await Relay(s_, target); }

 private:
  Socket s_;
};

// One of our own tunnels, served in this process.
class TunnelClientLeg {
 public:
  TunnelClientLeg(TunnelClient& client, asio::any_io_executor ex) : leg_(client, std::move(ex)) {}
  asio::any_io_executor Executor() { return leg_.Executor(); }
  asio::awaitable<bool> ReadExactly(void* data, std::size_t size) {
    // Waits for at least size bytes but consumes exactly size, so bytes the client sent ahead are
    // left for the next read or the relay. On failure data is not touched.
    const bool got = co_await leg_.ReadAtLeast(size);
    if (!got) co_return false;
    std::copy_n(leg_.Taken().data(), size, static_cast<char*>(data));
    leg_.Consume(size);
    co_return true;
  }
  asio::awaitable<bool> Write(std::string_view bytes) { co_return co_await leg_.Write(bytes); }
  asio::awaitable<void> Close() { co_await leg_.Close(); }
  asio::awaitable<void> RelayTo(Socket target) { co_await leg_.RelayTo(std::move(target)); }

 private:
  detail::TunnelLeg leg_;
};

// A reply with the bound address, or with 0.0.0.0:0 where none applies.
std::string replyBytes(Reply code, const tcp::endpoint& bound = {}) {
  // Version, reply code and the reserved zero byte; address type, address and port follow. An IPv4
  // reply is 10 bytes long (3 + 1 + 4 + 2), an IPv6 one 22.
  std::string out{static_cast<char>(kVersion), static_cast<char>(code), 0};
  const auto addr = bound.address();
  if (addr.is_v6()) {
    out.push_back(static_cast<char>(kAtypIPv6));
    auto bytes = addr.to_v6().to_bytes();
    out.append(bytes.begin(), bytes.end());
  } else {
    out.push_back(static_cast<char>(kAtypIPv4));
    auto bytes = addr.to_v4().to_bytes();
    out.append(bytes.begin(), bytes.end());
  }
  // The port goes out high byte first: 8080 is 0x1F90, sent as 0x1F, 0x90.
  out.push_back(static_cast<char>(bound.port() >> 8));
  out.push_back(static_cast<char>(bound.port() & 0xFF));
  return out;
}

// A reply that ends the handshake: the client is not relayed.
template <class Client>
asio::awaitable<bool> refuse(Client& client, Reply code) {
  const std::string reply = replyBytes(code);
  // The result of the write does not matter, since the client is closed next either way.
  co_await client.Write(reply);
  co_return false;
}

// The handshake and, once the target is reached, the relay; false when the client is not
// relayed (it is then closed).
template <class Client>
asio::awaitable<bool> handshakeAndRelay(Client& client, const LineWriter& log) {
  std::array<std::uint8_t, 2> greeting{};
  const bool greeted = co_await client.ReadExactly(greeting.data(), greeting.size());
  if (!greeted || greeting[0] != kVersion) co_return false;
  // The method count is a single byte, so 255 entries hold the longest list a client can announce.
  std::array<std::uint8_t, 255> methods{};
  const bool gotMethods = co_await client.ReadExactly(methods.data(), greeting[1]);
  if (!gotMethods) co_return false;
  // The search must stop at the announced count: the rest of the array is zero, which is also the
  // SOCKS5 code for no authentication. With a count of 0 the range is empty and nothing is found.
  const bool noAuthOffered = std::find(methods.begin(), methods.begin() + greeting[1], kMethodNoAuth) !=
                             methods.begin() + greeting[1];
  const std::string choice{static_cast<char>(kVersion),
                           static_cast<char>(noAuthOffered ? kMethodNoAuth : kMethodNone)};
  const bool chosen = co_await client.Write(choice);
  // A client that offered no usable method is still told so before the handshake ends.
  if (!chosen || !noAuthOffered) co_return false;

  std::array<std::uint8_t, 4> request{};  // VER CMD RSV ATYP
  const bool gotRequest = co_await client.ReadExactly(request.data(), request.size());
  if (!gotRequest || request[0] != kVersion) co_return false;
  std::string host;
  std::optional<tcp::endpoint> address;
  // Holds the longest domain name, 255 bytes, as its length also comes in one byte.
  std::array<std::uint8_t, 256> raw{};
  bool gotAddress = false;
  switch (request[3]) {
    case kAtypIPv4: {
      gotAddress = co_await client.ReadExactly(raw.data(), 4);
      asio::ip::address_v4::bytes_type b;
      std::copy_n(raw.begin(), 4, b.begin());
      // The port follows the address on the wire, so 0 stands in until it has been read. After a
      // failed read this address is made of zeros, but the gotAddress check below ends the
      // handshake before it is used.
      address.emplace(asio::ip::address_v4(b), 0);
      break;
    }
    case kAtypIPv6: {
      gotAddress = co_await client.ReadExactly(raw.data(), 16);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(raw.begin(), 16, b.begin());
      address.emplace(asio::ip::address_v6(b), 0);
      break;
    }
    case kAtypDomain: {
      const bool gotLength = co_await client.ReadExactly(raw.data(), 1);
      // Copied out first because the name is read into the same buffer and overwrites the length
      // byte. If the length could not be read it is 0 here and gotAddress stays false, so the
      // client is dropped without a reply.
      const std::size_t length = raw[0];
      if (gotLength) gotAddress = co_await client.ReadExactly(raw.data(), length);
      host.assign(reinterpret_cast<const char*>(raw.data()), length);
      // An empty name would resolve to this machine itself: no host was named at all.
      if (gotAddress && host.empty()) co_return co_await refuse(client, kHostUnreachable);
      break;
    }
    default:
      // The length of an unknown address type is unknown too, so the port cannot be located and
      // parsing stops here.
      co_return co_await refuse(client, kAddressTypeNotSupported);
  }
  if (!gotAddress) co_return false;
  std::array<std::uint8_t, 2> portBytes{};
  const bool gotPort = co_await client.ReadExactly(portBytes.data(), portBytes.size());
  if (!gotPort) co_return false;
  // High byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
  if (address) {
    address->port(port);
    // A numeric address becomes text too, so connecting and logging take the same path as for a
    // domain name.
    host = address->address().to_string();
  }

  // Checked only after the whole request has been read: closing a socket with unread input can
  // reset the connection and lose the reply.
  if (request[1] != kCmdConnect) co_return co_await refuse(client, kCommandNotSupported);
  auto connected = co_await ConnectTarget(client.Executor(), host, port);
  if (!connected) {
    // An IPv6 address needs brackets to set its own colons apart from the port's, as in [::1]:80.
    const bool v6 = address && address->address().is_v6();
    const auto shown = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    // The name is the client's text: it must not forge or colour a line of ours.
    logLine(log, fmt::format("Failed to connect to {}: {}", util::EscapeControls(shown),
                             connected.error().Text()));
    co_return co_await refuse(client, replyFor(connected.error().Code()));
  }
  Socket& target = *connected;
  boost::system::error_code ignored;
  const std::string reply = replyBytes(kSucceeded, target.local_endpoint(ignored));
  co_await client.Write(reply);
  co_await client.RelayTo(std::move(target));
  // True even if the relay broke off: it only tells serveClient that the client was handed to the
  // relay and needs no Close.
  co_return true;
}

template <class Client>
asio::awaitable<void> serveClient(Client& client, const LineWriter& log) {
  const bool relayed = co_await handshakeAndRelay(client, log);
  if (!relayed) co_await client.Close();
}

// Both parameters are taken by value, so the coroutine's frame owns the socket and a share of the
// writer after the listener is gone.
asio::awaitable<void> serveSocket(Socket s, std::shared_ptr<const LineWriter> log) {
  SocksSocketClient client(std::move(s));
  co_await serveClient(client, *log);
}

asio::awaitable<void> serveTunnelClient(TunnelClient tunnel, std::shared_ptr<const LineWriter> log) {
  const auto ex = co_await asio::this_coro::executor;
  // The leg is given a reference to tunnel, a parameter that outlives this local. Using the
  // current executor keeps the target's socket on the event loop that runs the tunnel.
  TunnelClientLeg client(tunnel, ex);
  co_await serveClient(client, *log);
}

}  // namespace

std::string LogLinePrefix(std::time_t t) {
  const auto lt = platform::ToLocalTime(t);
  const auto& f = lt.fields;
  // Years count from 1900 and months from 0: fields of 124 and 0 print as 2024/01. The trailing
  // space separates the prefix from the message.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                     f.tm_hour, f.tm_min, f.tm_sec);
}

Socks5Server::Socks5Server(asio::any_io_executor ex, LineWriter writeLine)
    : Socks5Server(std::move(ex), std::make_shared<const LineWriter>(std::move(writeLine))) {}

// The base is initialised before log_, so the handler copies the pointer before it is moved from.
// The handler is no coroutine itself; it passes its copy on to serveSocket, whose frame then needs
// nothing from the handler.
Socks5Server::Socks5Server(asio::any_io_executor ex, std::shared_ptr<const LineWriter> log)
    : LoopbackListener(
          std::move(ex), [log](Socket s) { return serveSocket(std::move(s), log); }, "SOCKS5 proxy client"),
      log_(std::move(log)) {}

asio::awaitable<void> Socks5Server::serveTunnel(TunnelClient client) {
  co_await serveTunnelClient(std::move(client), log_);
}

util::Result<std::shared_ptr<Socks5Server>> Socks5Server::Create(asio::any_io_executor ex,
                                                                 LineWriter writeLine) {
  // Without a writer, lines go to standard output. The mutex sits behind a shared pointer because
  // std::function requires a copyable callable, and copies must share one lock.
  if (!writeLine) {
    // Tunnels on several loops log at once; a line may take more than one write.
    writeLine = [mu = std::make_shared<std::mutex>()](std::string_view line) {
      const std::lock_guard lock(*mu);
      std::error_code ignored;
      platform::WriteAll(platform::StandardOutput(), line, ignored);
    };
  }
  return std::make_shared<Socks5Server>(std::move(ex), std::move(writeLine));
}

}  // namespace bridge::proxy
