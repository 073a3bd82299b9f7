#pragma once
// UTF-8 as Go's decoder sees it, and the escapes of control characters, shared by everything
// that writes text for a reader (the formatter's %q included).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace bridge::util {

inline constexpr char32_t kRuneError = 0xFFFD;  // what an invalid sequence reads as
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Length (1 to 4) of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there start
// none: stray continuation bytes, truncated sequences, overlong forms, surrogates and values above
// U+10FFFF are all invalid. i must be below s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The code point of the sequence starting at s[i] and its length in bytes; a sequence that
// Utf8SequenceLength finds invalid reads as (kRuneError, 1). i must be below s.size().
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i = 0);

// Appends the UTF-8 form of r; a surrogate or a value above kMaxRune is written as kRuneError.
void AppendRune(std::string& out, char32_t r);

// The short escape Go writes for a control character (\a \b \f \n \r \t \v); empty for any
// other.
std::string_view ControlEscape(char32_t r);

// The text as the peers' JSON decoder reads it: each byte that starts no valid sequence
// becomes U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The text with each control character but the tab written as an escape (\r \n, \x1b, \x7f,
// \u0085), so that a peer's text shown to a reader cannot start a line of its own, move the
// cursor or colour a terminal. Everything else, backslashes included, stays as it is.
std::string EscapeControls(std::string_view s);

// Equal without regard to ASCII letter case, as JSON member names are matched on read.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace bridge::util
