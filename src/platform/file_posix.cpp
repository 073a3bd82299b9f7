#if !defined(_WIN32)

#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bridge::platform {

FileHandle StandardOutput() { return STDOUT_FILENO; }
FileHandle StandardError() { return STDERR_FILENO; }

FileHandle OpenAppend(const std::string& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return kInvalidFile;
  }
  ec.clear();
  return fd;
}

void WriteAll(FileHandle file, std::string_view text, std::error_code& ec) {
  const int fd = static_cast<int>(file);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      return;
    }
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ec.clear();
}

void CloseFile(FileHandle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

}  // namespace bridge::platform

#endif  // !_WIN32
