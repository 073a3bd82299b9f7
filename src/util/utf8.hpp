#pragma once
// UTF-8 validity as Go's decoder sees it, shared by everything that writes text for a reader.

#include <cstddef>
#include <string_view>

namespace bridge::util {

// Length (1 to 4) of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there start
// none: stray continuation bytes, truncated sequences, overlong forms, surrogates and values above
// U+10FFFF are all invalid. i must be below s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace bridge::util
