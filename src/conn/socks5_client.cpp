/*
 * Turns a proxy URL into dial settings and opens TCP connections through that proxy with the
 * client side of SOCKS5. NewSocks5Dialer fills a Socks5Dialer, whose Dial connects to the proxy,
 * runs Socks5Handshake on the new socket and hands the socket over only if that succeeds. The
 * handshake strictly alternates: a request is written whole, then its answer is read to the exact
 * byte, so none of the target's traffic is swallowed. Failures come back as util::Error values,
 * and a socket whose handshake failed may stand in the middle of a message, so it can't be used
 * for another attempt.
 */
#include "conn/socks5_client.hpp"

#include "conn/dial.hpp"
#include "conn/socks5.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace bridge::conn {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using namespace socks5;

// Codes without a text keep their number: 9 gives "unknown code: 9".
std::string replyText(std::uint8_t code) {
  switch (code) {
    case kGeneralFailure:
      return "general SOCKS server failure";
    case kNotAllowed:
      return "connection not allowed by ruleset";
    case kNetworkUnreachable:
      return "network unreachable";
    case kHostUnreachable:
      return "host unreachable";
    case kConnectionRefused:
      return "connection refused";
    case kTtlExpired:
      return "TTL expired";
    case kCommandNotSupported:
      return "command not supported";
    case kAddressTypeNotSupported:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

// A colon in the host marks an IPv6 literal: "::1" with 1080 gives "[::1]:1080". The host must
// come without brackets, or they would be doubled.
std::string joinHostPort(const std::string& host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The bytes are held by reference, so the caller must leave them alive and unchanged until the
// await ends. as_tuple returns a failure as a value instead of throwing it.
asio::awaitable<util::Error> writeAll(tcp::socket& s, const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return ec ? util::Error{ec} : util::Error{};
}

// Completes only once len bytes have arrived; a proxy that hangs up earlier gives an end-of-file
// error.
asio::awaitable<util::Error> readExactly(tcp::socket& s, std::uint8_t* into, std::size_t len) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(into, len), asio::as_tuple(asio::use_awaitable));
  co_return ec ? util::Error{ec} : util::Error{};
}

}  // namespace

std::string Socks5Dialer::ProxyAddress() const { return joinHostPort(ProxyHost, ProxyPort); }

util::Result<Socks5Dialer> NewSocks5Dialer(std::string_view proxyUrl) {
  auto parsed = boost::urls::parse_uri(proxyUrl);
  // The text is left out of the error: a proxy URL may carry a password.
  if (!parsed) return util::Error{"proxy: cannot parse the proxy URL: " + parsed.error().message()};
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  // URL schemes ignore case, so "SOCKS5" must match too.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (scheme != "socks5" && scheme != "socks5h") return util::Error{"proxy: unknown scheme: " + scheme};

  Socks5Dialer d;
  // u.host() would keep the brackets of an IPv6 literal, while the address text has none: "[::1]"
  // becomes "::1".
  d.ProxyHost = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : u.host();
  if (u.has_port()) {
    // port_number() is 0 for a number beyond 16 bits as well, so 70000 is refused here along with
    // 0 and a bare colon.
    if (u.port().empty() || u.port_number() == 0) return util::Error{"proxy: invalid port in the proxy URL"};
    d.ProxyPort = u.port_number();
  }
  // user() and password() undo percent-encoding: "p%40ss" becomes "p@ss".
  if (u.has_userinfo()) d.Auth = Socks5Auth{u.user(), u.has_password() ? u.password() : std::string()};
  return d;
}

asio::awaitable<util::Error> Socks5Handshake(tcp::socket& s, const std::optional<Socks5Auth>& auth,
                                             std::string host, std::uint16_t port) {
  // The greeting is version, method count, methods: 5,2,0,2 with credentials, 5,1,0 without.
  std::vector<std::uint8_t> out{kVersion};
  if (auth) {
    out.insert(out.end(), {2, kMethodNoAuth, kMethodUserPass});
  } else {
    out.insert(out.end(), {1, kMethodNoAuth});
  }
  if (auto err = co_await writeAll(s, out)) co_return err;

  std::array<std::uint8_t, 2> choice{};
  if (auto err = co_await readExactly(s, choice.data(), choice.size())) co_return err;
  if (choice[0] != kVersion)
    co_return util::Error{"unexpected protocol version " + std::to_string(choice[0])};
  if (choice[1] == kMethodNone) co_return util::Error{"no acceptable authentication methods"};
  // Without credentials this method was never offered, so a proxy picking it anyway ends in the
  // unsupported-method error below.
  if (choice[1] == kMethodUserPass && auth) {
    // Checked only now: a proxy that picks no authentication never sees the credentials.
    if (auth->User.empty() || auth->User.size() > 255 || auth->Password.size() > 255) {
      co_return util::Error{"invalid username/password"};
    }
    // Each field follows its one-byte length, which the limit of 255 above keeps exact: "ab" and
    // "xyz" go as 1,2,a,b,3,x,y,z.
    out = {kAuthVersion, static_cast<std::uint8_t>(auth->User.size())};
    out.insert(out.end(), auth->User.begin(), auth->User.end());
    out.push_back(static_cast<std::uint8_t>(auth->Password.size()));
    out.insert(out.end(), auth->Password.begin(), auth->Password.end());
    if (auto err = co_await writeAll(s, out)) co_return err;
    std::array<std::uint8_t, 2> status{};
    if (auto err = co_await readExactly(s, status.data(), status.size())) co_return err;
    if (status[0] != kAuthVersion) co_return util::Error{"invalid username/password version"};
    if (status[1] != 0) co_return util::Error{"username/password authentication failed"};
  } else if (choice[1] != kMethodNoAuth) {
    co_return util::Error{"unsupported authentication method " + std::to_string(choice[1])};
  }

  out = {kVersion, kCmdConnect, 0};
  error_code notIp;
  // Parsing decides the address type and resolves nothing: whatever isn't an IP literal goes to
  // the proxy as a name.
  auto ip = asio::ip::make_address(host, notIp);
  if (!notIp && ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    out.push_back(kAtypIPv4);
    out.insert(out.end(), b.begin(), b.end());
  } else if (!notIp) {
    auto b = ip.to_v6().to_bytes();
    out.push_back(kAtypIPv6);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    if (host.empty() || host.size() > 255) co_return util::Error{"FQDN too long"};
    out.push_back(kAtypDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 443 is sent as 1,187.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto err = co_await writeAll(s, out)) co_return err;

  // Only the fixed four bytes are read at first, since the last of them tells how long the rest
  // is.
  std::array<std::uint8_t, 4> reply{};
  if (auto err = co_await readExactly(s, reply.data(), reply.size())) co_return err;
  if (reply[0] != kVersion) co_return util::Error{"unexpected protocol version " + std::to_string(reply[0])};
  if (reply[1] != kSucceeded) co_return util::Error{"unknown error " + replyText(reply[1])};
  if (reply[2] != 0) co_return util::Error{"non-zero reserved field"};
  // The bound address is of no use to us, but it must leave the stream.
  std::size_t skip = 0;
  switch (reply[3]) {
    case kAtypIPv4:
      skip = 4;
      break;
    case kAtypIPv6:
      skip = 16;
      break;
    case kAtypDomain: {
      std::uint8_t len = 0;
      if (auto err = co_await readExactly(s, &len, 1)) co_return err;
      skip = len;
      break;
    }
    default:
      co_return util::Error{"unknown address type " + std::to_string(reply[3])};
  }
  // The extra two bytes are the bound port, so an IPv4 reply leaves 6 bytes to read and an IPv6
  // one 18. Any left behind would reach the caller as the target's first data.
  std::vector<std::uint8_t> rest(skip + 2);
  if (auto err = co_await readExactly(s, rest.data(), rest.size())) co_return err;
  co_return util::Error{};
}

// The body starts only when the awaitable is first awaited or spawned, so the dialer must live at
// least until then. On a failed handshake the local socket is destroyed, which closes the
// connection.
asio::awaitable<util::Result<tcp::socket>> Socks5Dialer::Dial(asio::any_io_executor ex, std::string host,
                                                              std::uint16_t port) const {
  // Copies: the dialer may go away while this coroutine waits.
  std::string proxyAddr = ProxyAddress();
  auto auth = Auth;
  auto proxied = co_await DialTcpSocket(ex, ProxyHost, ProxyPort);
  if (!proxied) co_return proxied.error();
  tcp::socket s = std::move(*proxied);
  if (auto err = co_await Socks5Handshake(s, auth, host, port)) {
    co_return util::Error{
        err.Code(), "socks connect tcp " + proxyAddr + "->" + joinHostPort(host, port) + ": " + err.Text()};
  }
  co_return std::move(s);
}

}  // namespace bridge::conn
