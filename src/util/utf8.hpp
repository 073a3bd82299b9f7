#pragma once
// UTF-8 validity as Go's decoder sees it, shared by everything that writes text for a reader.

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge::util {

// Length (1 to 4) of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there start
// none: stray continuation bytes, truncated sequences, overlong forms, surrogates and values above
// U+10FFFF are all invalid. i must be below s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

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
