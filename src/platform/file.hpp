#pragma once
// Append-only files and the standard streams, as the operating system's own handles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace bridge::platform {

// A descriptor on POSIX systems, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

FileHandle StandardOutput();
FileHandle StandardError();

// Opens path for appending, creating it (mode 0666 before the umask) when missing. Every write
// lands at the end of the file even when other processes append to it too.
FileHandle OpenAppend(const std::string& path, std::error_code& ec);

// Writes all of text: one write call unless the system takes less. Returns the count written,
// below text.size() when ec is set or the system stopped taking bytes without an error.
std::size_t WriteAll(FileHandle file, std::string_view text, std::error_code& ec);

void CloseFile(FileHandle file);

// Lets a console shown by file interpret ANSI colour sequences; nothing to do on POSIX
// terminals, and nothing happens when file is not a console.
void EnableConsoleColours(FileHandle file);

// Makes the standard streams carry the program's bytes unchanged, as on POSIX systems: on
// Windows the C runtime's text mode would turn each line feed into CR LF, and the console
// would show UTF-8 texts (a bridge name, say) in the ANSI code page. Call it before anything
// is written.
void PrepareStandardStreams();

}  // namespace bridge::platform
