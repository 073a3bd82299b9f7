#pragma once
// Numbers read from texts the way the system's options are read (Go's strconv rules).

#include "util/error.hpp"

#include <cstdint>
#include <string_view>

namespace bridge::util {

// Go's strconv.ParseInt(text, 0, 64): a sign, the 0b 0o 0x and 0 prefixes, underscores
// between digits; Go's error texts on failure.
Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace bridge::util
