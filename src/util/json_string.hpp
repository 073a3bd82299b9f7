#pragma once
// JSON string literals as our peers' writers produce them: the log record writer and the
// control-message writer differ only in whether HTML-significant characters are escaped.

#include <string>
#include <string_view>

namespace bridge::util {

enum class JsonEscape {
  Plain,  // log records: only what JSON requires
  Html,   // control messages: also < > & as \u003c \u003e \u0026, and U+2028/U+2029
};

// Appends s as a quoted JSON string. Bytes that are not valid UTF-8 become \ufffd, one per
// byte, so the result is valid JSON whatever s holds.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape mode);

}  // namespace bridge::util
