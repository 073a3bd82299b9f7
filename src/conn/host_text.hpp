#pragma once
// The small text rules for host names, ports and proxy settings that the way out and the local
// HTTP proxy read alike.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::conn {

// A decimal port from 0 to 65535, nothing else.
std::optional<std::uint16_t> ParsePort(std::string_view text);
// Splits "host:port", "[v6]:port", "host", "[v6]" or a bare IPv6 address (no port: port is
// left empty). False when the text has a bracket or colon out of place.
bool SplitHostAndPort(std::string_view text, std::string& host, std::string_view& port);
std::string ToLower(std::string_view text);
std::string_view TrimSpace(std::string_view text);
// The value of the first of names that is set and not empty; empty when none is.
std::string FirstEnvironment(std::initializer_list<const char*> names);

}  // namespace bridge::conn
