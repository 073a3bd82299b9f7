#pragma once
// Fixtures for checking the log writers byte for byte: a captured standard stream, a scratch
// directory and a pinned time zone. (A sink that keeps records, for tests of what other
// packages log, is in recording_sink.hpp.)

#include "log/logger.hpp"
#include "support/environment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace bridge::log::testing {

// Points fd 1 or 2 at a temporary file until Take() or destruction.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() {
    restore();
    std::fclose(file_);
  }

  // Everything written to the descriptor so far; ends the capture.
  std::string Take() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

class TempDir {
 public:
  TempDir() { path_ = testsupport::MakeTempDir("bridge-log-"); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs the test from inside a directory (the destination names are relative paths).
class ChangeDir {
 public:
  explicit ChangeDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ChangeDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    testsupport::SetEnvironment("TZ", tz);
    ::tzset();
  }
  ~ScopedTz() {
    testsupport::SetEnvironment("TZ", old_ ? *old_ : "");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Keeps the process-wide logger as the test found it.
class GlobalLoggerGuard {
 public:
  GlobalLoggerGuard() : saved_(GlobalLogger()) {}
  ~GlobalLoggerGuard() { SetGlobalLogger(saved_); }

 private:
  BridgeLogger saved_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records carry the wall clock: replace every time stamp taken since `since` by "<TIME>",
// leaving any other text alone so that a wrong stamp still fails the comparison.
inline std::string WithoutTime(std::string text, std::time_t since) {
  for (std::time_t t = since; t <= std::time(nullptr); ++t) {
    const std::string stamp = FormatRfc3339Seconds(t);
    for (auto pos = text.find(stamp); pos != std::string::npos; pos = text.find(stamp, pos)) {
      text.replace(pos, stamp.size(), "<TIME>");
    }
  }
  return text;
}

}  // namespace bridge::log::testing
