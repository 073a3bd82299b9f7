// Tunnels opened through the program's local proxy, and closed, as the cloud side does it.
#include "tunnel.hpp"

#include <string>

namespace bridge::bench {

asio::awaitable<util::Result<std::shared_ptr<Tunnel>>> OpenTunnel(
    std::shared_ptr<testsupport::ProxySession> proxy, Kind kind, std::uint16_t appPort, AppHeader header) {
  auto t = std::make_shared<Tunnel>();
  auto s = co_await proxy->OpenTunnel(10s);
  if (!s) co_return s.error();
  // The stream must be in place before the first Write or ReadAtLeast, since both go through it.
  t->s.emplace(std::move(*s));
  if (kind == Kind::Http) {
    const std::string target = "127.0.0.1:" + std::to_string(appPort);
    const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (auto err = co_await t->Write(asio::buffer(connect))) co_return err;
    for (;;) {
      // The search covers all bytes gathered so far, so a blank line split between two reads is
      // still found.
      const std::string seen(t->early.begin(), t->early.end());
      const auto end = seen.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (seen.rfind("HTTP/1.1 200", 0) != 0) co_return util::Error{"CONNECT refused: " + seen};
        // Only the proxy's answer is removed, with its 4-byte blank line; bytes behind it belong
        // to the application and stay for Tunnel::Read.
        t->early.erase(t->early.begin(), t->early.begin() + static_cast<std::ptrdiff_t>(end + 4));
        break;
      }
      // Asking for one byte more than is held waits for new data without guessing the answer's
      // length.
      if (auto err = co_await t->ReadAtLeast(t->early.size() + 1)) co_return err;
    }
  } else {
    // Version 5, one method offered, method 0 (no authentication).
    const std::uint8_t greeting[] = {5, 1, 0};
    if (auto err = co_await t->Write(asio::buffer(greeting))) co_return err;
    if (auto err = co_await t->ReadAtLeast(2)) co_return err;
    if (t->early[0] != 5 || t->early[1] != 0) co_return util::Error{"SOCKS5 method refused"};
    t->early.erase(t->early.begin(), t->early.begin() + 2);
    const std::uint8_t request[] = {5,
                                    1,
                                    0,
                                    1,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<std::uint8_t>(appPort >> 8),
                                    static_cast<std::uint8_t>(appPort & 0xff)};
    if (auto err = co_await t->Write(asio::buffer(request))) co_return err;
    // A reply with an IPv4 address is 10 bytes long: 4 of head, 4 of address, 2 of port. Its
    // second byte is the result, 0 for success.
    if (auto err = co_await t->ReadAtLeast(10)) co_return err;
    if (t->early[1] != 0) co_return util::Error{"SOCKS5 CONNECT refused"};
    t->early.erase(t->early.begin(), t->early.begin() + 10);
  }
  std::uint8_t raw[kAppHeaderSize];
  EncodeHeader(header, raw);
  // The header follows the handshake, so it is the first thing the application itself receives.
  if (auto err = co_await t->Write(asio::buffer(raw))) co_return err;
  co_return t;
}

asio::awaitable<void> CloseTunnel(std::shared_ptr<Tunnel> t) {
  // The request has to end first: the application holds its side open until it sees that end, and
  // the loop below waits for the application's.
  t->s->RequestBody->Finish();
  std::vector<std::uint8_t> buf(16 << 10);
  for (;;) {
    auto n = co_await t->Read(asio::buffer(buf));
    if (!n) co_return;
  }
}

}  // namespace bridge::bench
