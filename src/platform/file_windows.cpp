/*
 * Implements the file functions on Win32 handles, carried as integers in FileHandle. Opening
 * converts the UTF-8 path to UTF-16 first, and writing goes straight to WriteFile, past the C
 * runtime's buffers and text mode. Failures are returned as system error codes taken from
 * GetLastError.
 */
#if defined(_WIN32)

#include "platform/file.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <limits>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004  // Windows 10 SDK and later name it
#endif

namespace bridge::platform {

namespace {

HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// Call this right after the failed function, before another API call can replace the thread's last
// error.
std::error_code lastError() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// Paths arrive as UTF-8; the wide API takes names in any code page.
std::wstring widen(const std::string& text, std::error_code& ec) {
  // MultiByteToWideChar fails on a length of 0, so empty text returns early with ec untouched;
  // OpenAppend reports that case itself.
  if (text.empty()) return {};
  // The first call only counts the UTF-16 units needed. The flag makes malformed UTF-8 an error
  // instead of opening a file under a name with replacement characters.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  if (n <= 0) {
    ec = lastError();
    return {};
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                      n);
  return out;
}

}  // namespace

FileHandle StandardOutput() { return reinterpret_cast<FileHandle>(GetStdHandle(STD_OUTPUT_HANDLE)); }
FileHandle StandardError() { return reinterpret_cast<FileHandle>(GetStdHandle(STD_ERROR_HANDLE)); }

FileHandle OpenAppend(const std::string& path, std::error_code& ec) {
  // widen sets ec only on failure, so an old error left here would be taken for a failed
  // conversion.
  ec.clear();
  const std::wstring wide = widen(path, ec);
  if (ec) return kInvalidFile;
  if (wide.empty()) {
    ec = std::error_code(ERROR_PATH_NOT_FOUND, std::system_category());
    return kInvalidFile;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write go to the end of the file.
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = lastError();
    return kInvalidFile;
  }
  return reinterpret_cast<FileHandle>(h);
}

std::size_t WriteAll(FileHandle file, std::string_view text, std::error_code& ec) {
  HANDLE h = toHandle(file);
  ec.clear();
  // A process started without a console has no standard handles at all.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    ec = std::error_code(ERROR_INVALID_HANDLE, std::system_category());
    return 0;
  }
  std::size_t done = 0;
  while (!text.empty()) {
    // WriteFile takes a 32-bit count, so longer text goes in pieces: 5368709120 bytes are offered
    // as 4294967295 and then, if all were taken, 1073741825.
    DWORD chunk = text.size() > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max()
                                                                  : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!WriteFile(h, text.data(), chunk, &written, nullptr)) {
      ec = lastError();
      return done;
    }
    if (written == 0) return done;
    // Drops only what was accepted, so a partial write resumes at the next byte.
    text.remove_prefix(written);
    done += written;
  }
  return done;
}

void CloseFile(FileHandle file) {
  HANDLE h = toHandle(file);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

void EnableConsoleColours(FileHandle file) {
  HANDLE h = toHandle(file);
  DWORD mode = 0;
  // GetConsoleMode fails for files and pipes, so redirected output is left alone.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return;
  // Adds to the current mode so that the console's other settings survive.
  SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void PrepareStandardStreams() {
  // Flushing first lets text already buffered go out under the mode it was written for, before the
  // switch to binary.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Fails harmlessly when there is no console (output redirected, a service).
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace bridge::platform

#endif  // _WIN32
