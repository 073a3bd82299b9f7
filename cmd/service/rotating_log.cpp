#include "rotating_log.hpp"

#include <filesystem>

namespace bridge::service {

namespace fs = std::filesystem;

namespace {
// Paths are UTF-8 throughout; on Windows a plain char path would be read in the ANSI code page.
fs::path pathOf(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
}  // namespace

RotatingLog::RotatingLog(std::string path, std::uint64_t maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {}

RotatingLog::~RotatingLog() {
  if (file_ != platform::kInvalidFile) platform::CloseFile(file_);
}

std::error_code RotatingLog::Open() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  file_ = platform::OpenAppend(path_, ec);
  if (ec) return ec;
  std::error_code ignored;
  const auto size = fs::file_size(pathOf(path_), ignored);
  size_ = ignored ? 0 : size;
  return {};
}

void RotatingLog::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  while (!text.empty()) {
    if (size_ >= maxBytes_ && atLineStart_) rotate();
    std::size_t n = text.size();
    // Past the limit (or reaching it within this text): write to the end of the line only,
    // so the next round can move the file aside.
    const std::uint64_t room = size_ < maxBytes_ ? maxBytes_ - size_ : 0;
    if (n > room) {
      const std::size_t from = room == 0 ? 0 : static_cast<std::size_t>(room) - 1;
      const std::size_t lineEnd = text.find('\n', from);
      if (lineEnd != std::string_view::npos) n = lineEnd + 1;
    }
    std::error_code ec;
    (void)platform::WriteAll(file_, text.substr(0, n), ec);
    size_ += n;
    atLineStart_ = text[n - 1] == '\n';
    text.remove_prefix(n);
  }
}

void RotatingLog::rotate() {
  std::error_code ec;
  platform::CloseFile(file_);
  file_ = platform::kInvalidFile;
  if (keep_ == 0) {
    fs::remove(pathOf(path_), ec);
  } else {
    fs::remove(pathOf(numbered(keep_)), ec);
    for (int n = keep_ - 1; n >= 1; --n) fs::rename(pathOf(numbered(n)), pathOf(numbered(n + 1)), ec);
    fs::rename(pathOf(path_), pathOf(numbered(1)), ec);
  }
  file_ = platform::OpenAppend(path_, ec);
  std::error_code ignored;
  const auto size = fs::file_size(pathOf(path_), ignored);
  // When the file could not be moved aside it keeps growing; the next line end tries again.
  size_ = ignored ? 0 : size;
}

}  // namespace bridge::service
