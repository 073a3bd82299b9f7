/*
 * Asks the POSIX system for the host name and fills buffers with random bytes. On Linux the bytes
 * come from getrandom, with /dev/urandom as the fallback when the kernel lacks that call; other
 * systems read the device directly. Both public functions clear ec on success, so a caller can
 * reuse one error variable.
 */
#if !defined(_WIN32)

#include "platform/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace bridge::platform {

std::string HostName(std::error_code& ec) {
  char buf[256] = {};  // HOST_NAME_MAX is 64 on Linux; POSIX allows up to 255
  // One byte is held back, so the zeroed buffer still ends in NUL when a long name is cut without
  // one.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  ec.clear();
  return std::string(buf, strnlen(buf, sizeof buf));
}

namespace {

void readUrandom(std::span<std::uint8_t> out, std::error_code& ec) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 sets no errno, so an early end of file is reported as io_error.
    if (n <= 0) {
      ec = n < 0 ? std::error_code(errno, std::system_category()) : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  ec.clear();
}

}  // namespace

void SecureRandomBytes(std::span<std::uint8_t> out, std::error_code& ec) {
#if defined(__linux__)
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) return readUrandom(out, ec);  // kernels before 3.17
    if (n < 0) {
      ec = std::error_code(errno, std::system_category());
      return;
    }
    got += static_cast<std::size_t>(n);
  }
  ec.clear();
#else
  readUrandom(out, ec);
#endif
}

}  // namespace bridge::platform

#endif  // !_WIN32
