#pragma once
// Blocking TCP client sockets, for the few places that write synchronously (remote log intake).
// Everything that runs on the event loop uses Asio instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace bridge::platform {

// A descriptor on POSIX systems, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

struct TcpDial {
  SocketHandle socket = kInvalidSocket;
  bool lookupFailed = false;  // the name did not resolve, as opposed to every address refusing
  std::string errorText;      // the system's text for the last failure; empty when connected
  std::error_code error;      // the connect failure's code; empty after a failed lookup
};

// Resolves host and tries its addresses in order until one connects.
TcpDial DialTcpBlocking(const std::string& host, const std::string& port);

// One send or receive call, retried when interrupted. Sending never raises SIGPIPE. Return the
// count moved, or -1 with ec set; a receive of 0 is the peer's orderly close.
std::ptrdiff_t SendSome(SocketHandle s, const char* data, std::size_t size, std::error_code& ec);
std::ptrdiff_t ReceiveSome(SocketHandle s, char* data, std::size_t size, std::error_code& ec);

// Without blocking: whether the peer has closed or reset the connection.
bool PeerGone(SocketHandle s);

void CloseSocket(SocketHandle s);

// Whether text is an IPv4 or IPv6 address literal (no brackets, no zone).
bool IsIpAddress(const std::string& text);

}  // namespace bridge::platform
