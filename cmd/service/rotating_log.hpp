#pragma once
// The service's log file: the client's output and the service's own lines, appended, moved
// aside once it has grown past a size (file → file.1 → file.2 …, the oldest dropped) so that a
// client that runs for months never fills the disk.

#include "platform/file.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace bridge::service {

class RotatingLog {
 public:
  // keep: how many moved-aside files stay besides the current one (0: the file is emptied).
  RotatingLog(std::string path, std::uint64_t maxBytes, int keep);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Opens (or creates) the file; the size already there counts.
  std::error_code Open();

  // Appends text, from any thread. The file is moved aside only where a line ends, so a line
  // is never split between two files; a longer line than the limit stays whole. A failed
  // rotation keeps writing to the current file.
  void Write(std::string_view text);

  const std::string& Path() const { return path_; }

 private:
  void rotate();
  std::string numbered(int n) const { return path_ + "." + std::to_string(n); }

  const std::string path_;
  const std::uint64_t maxBytes_;
  const int keep_;
  std::mutex mu_;
  platform::FileHandle file_ = platform::kInvalidFile;
  std::uint64_t size_ = 0;
  bool atLineStart_ = true;
};

}  // namespace bridge::service
