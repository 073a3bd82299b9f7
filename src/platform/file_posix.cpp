/*
 * Implements the file functions directly on POSIX descriptors, reporting failures through errno
 * codes; the console and stream setup functions have nothing to do here.
 */
#if !defined(_WIN32)

#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bridge::platform {

FileHandle StandardOutput() { return STDOUT_FILENO; }
FileHandle StandardError() { return STDERR_FILENO; }

FileHandle OpenAppend(const std::string& path, std::error_code& ec) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return kInvalidFile;
  }
  ec.clear();
  return fd;
}

std::size_t WriteAll(FileHandle file, std::string_view text, std::error_code& ec) {
  const int fd = static_cast<int>(file);
  ec.clear();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      return done;
    }
    // Returning here avoids looping forever when write makes no progress.
    if (n == 0) return done;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void CloseFile(FileHandle file) {
  // Ignores kInvalidFile, so the result of a failed OpenAppend may be passed in.
  if (file >= 0) ::close(static_cast<int>(file));
}

void EnableConsoleColours(FileHandle) {}

void PrepareStandardStreams() {}

}  // namespace bridge::platform

#endif  // !_WIN32
