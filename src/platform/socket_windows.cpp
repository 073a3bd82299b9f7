/*
 * Implements the same blocking TCP calls on Winsock. Dialling starts the library on first use,
 * then tries each resolved address until one connects; the resulting SOCKET travels as a
 * SocketHandle and is cast back in each later call. Errors come from WSAGetLastError rather than
 * errno, and sends and receives are made once, without a retry loop.
 */
#if defined(_WIN32)

#include "platform/socket.hpp"

// winsock2.h must come before windows.h; the blank line keeps them apart.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <climits>
#include <mutex>

namespace bridge::platform {

namespace {

std::error_code lastError() { return std::error_code(WSAGetLastError(), std::system_category()); }

// Winsock needs starting once per process; it stays started until exit.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Winsock takes lengths as int. A larger size is capped at INT_MAX, so the call moves only part of
// the buffer and the returned count tells the caller how far it got.
int clampToInt(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

TcpDial DialTcpBlocking(const std::string& host, const std::string& port) {
  // Name lookup fails until Winsock has been started, so this comes first.
  startWinsock();
  TcpDial out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    // getaddrinfo's codes are Winsock error codes; gai_strerror is not thread-safe here.
    out.lookupFailed = true;
    out.errorText = std::error_code(rc, std::system_category()).message();
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The no-inherit flag keeps the socket out of child processes, as SOCK_CLOEXEC does on POSIX.
    // Overlapped is what plain socket() would set as well.
    const SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      out.error = lastError();
      continue;
    }
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      freeaddrinfo(list);
      out.socket = static_cast<SocketHandle>(s);
      // Drops the error of an earlier address: if the first refuses and the second connects, the
      // result carries no error.
      out.error.clear();
      return out;
    }
    // Read before closesocket, which may replace the thread's last error.
    out.error = lastError();
    closesocket(s);
  }
  freeaddrinfo(list);
  out.errorText = out.error ? out.error.message() : "connection closed";
  return out;
}

std::ptrdiff_t SendSome(SocketHandle s, const char* data, std::size_t size, std::error_code& ec) {
  // Windows has no SIGPIPE: a broken connection is an error code only.
  const int n = send(static_cast<SOCKET>(s), data, clampToInt(size), 0);
  if (n == SOCKET_ERROR) {
    ec = lastError();
    return -1;
  }
  ec.clear();
  return n;
}

std::ptrdiff_t ReceiveSome(SocketHandle s, char* data, std::size_t size, std::error_code& ec) {
  const int n = recv(static_cast<SOCKET>(s), data, clampToInt(size), 0);
  if (n == SOCKET_ERROR) {
    ec = lastError();
    return -1;
  }
  ec.clear();
  return n;
}

bool PeerGone(SocketHandle s) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  // Only readability is requested; POLLHUP and POLLERR are result flags that WSAPoll reports
  // unasked and rejects as requests.
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void CloseSocket(SocketHandle s) {
  // Ignoring kInvalidSocket lets a caller pass on the handle of a failed dial.
  if (s != kInvalidSocket) closesocket(static_cast<SOCKET>(s));
}

bool IsIpAddress(const std::string& text) {
  startWinsock();
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace bridge::platform

#endif  // _WIN32
