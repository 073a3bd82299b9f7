/*
 * Sends the state text as a single datagram to the Unix socket named by NOTIFY_SOCKET, opening and
 * closing a socket for each call.
 */
#if !defined(_WIN32)

#include "platform/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace bridge::platform {

std::string NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(path);
  // A path or, with a leading '@', a name in the abstract namespace (no terminating NUL).
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof(addr.sun_path))
    return "NOTIFY_SOCKET is not a socket path";
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // In an abstract name every counted byte matters, so no NUL is added: "@ab" counts 3 bytes after
  // the offset, "/ab" counts 4 with its NUL.
  const auto addrLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '@' ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addrLen);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return std::strerror(err);
  return {};
}

}  // namespace bridge::platform

#endif  // !_WIN32
