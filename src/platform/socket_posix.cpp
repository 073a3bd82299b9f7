/*
 * Implements the blocking TCP calls on POSIX descriptors. DialTcpBlocking resolves a name and
 * hands back the first socket that connects, which the caller then passes to SendSome, ReceiveSome
 * and PeerGone and finally to CloseSocket. System failures are read from errno straight after the
 * failing call, before another call can change it.
 */
#if !defined(_WIN32)

#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0  // systems without it set SO_NOSIGPIPE on the socket instead
#endif

namespace bridge::platform {

namespace {
std::error_code lastError() { return std::error_code(errno, std::system_category()); }
}  // namespace

TcpDial DialTcpBlocking(const std::string& host, const std::string& port) {
  TcpDial out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    out.lookupFailed = true;
    // EAI_SYSTEM means the real cause is in errno; other codes have their own texts.
    out.errorText = rc == EAI_SYSTEM ? lastError().message() : gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
#if defined(SOCK_CLOEXEC)
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
#else
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd < 0) {
      // An address whose socket cannot be opened is skipped, and its error is reported only if no
      // later address connects or fails differently.
      out.error = lastError();
      continue;
    }
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      freeaddrinfo(list);
      out.socket = fd;
      out.error.clear();
      return out;
    }
    // Saved before close, which may overwrite errno.
    out.error = lastError();
    ::close(fd);
  }
  freeaddrinfo(list);
  // The fixed text serves only when no address left an error behind.
  out.errorText = out.error ? out.error.message() : "connection closed";
  return out;
}

std::ptrdiff_t SendSome(SocketHandle s, const char* data, std::size_t size, std::error_code& ec) {
  for (;;) {
    // May take fewer bytes than asked: with 1000 given and 400 returned, the caller still has 600
    // to send.
    const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      ec.clear();
      return n;
    }
    if (errno != EINTR) {
      ec = lastError();
      return -1;
    }
  }
}

std::ptrdiff_t ReceiveSome(SocketHandle s, char* data, std::size_t size, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), data, size, 0);
    if (n >= 0) {
      ec.clear();
      return n;
    }
    if (errno != EINTR) {
      ec = lastError();
      return -1;
    }
  }
}

bool PeerGone(SocketHandle s) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
#ifdef POLLRDHUP
  p.events |= POLLRDHUP;
  constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;
#else
  constexpr short kGone = POLLHUP | POLLERR;
#endif
  // The zero timeout makes this a snapshot. Waiting data alone sets POLLIN, which is not in kGone,
  // so it does not count as a closed peer.
  return ::poll(&p, 1, 0) > 0 && (p.revents & kGone) != 0;
}

void CloseSocket(SocketHandle s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

bool IsIpAddress(const std::string& text) {
  // Sized for IPv6's 16 bytes; IPv4 fills 4.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace bridge::platform

#endif  // !_WIN32
