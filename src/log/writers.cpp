#include "log/writers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace bridge::log {

util::Error WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error(std::string("write: ") + std::strerror(errno));
    }
    if (n == 0) return util::Error("write: short write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ReportWriteFailure(const util::Error& err) {
  (void)WriteFd(STDERR_FILENO, "Error writing log record: " + err.Text() + "\n");
}

JsonLinesWriter::~JsonLinesWriter() {
  if (owned_) ::close(fd_);
}

void JsonLinesWriter::Write(std::string_view record) {
  if (auto err = WriteFd(fd_, record)) ReportWriteFailure(err);
}

void ConsoleWriter::Write(std::string_view record) {
  if (auto err = WriteFd(fd_, record)) ReportWriteFailure(err);
}

void ConsoleWriter::WriteEntry(const Entry& entry) {
  if (auto err = WriteFd(fd_, ConsoleLine(entry))) ReportWriteFailure(err);
}

}  // namespace bridge::log
