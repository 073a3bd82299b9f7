/*
 * Small text helpers for addresses and settings that report bad input through their return value,
 * leaving SplitHostAndPort's port as unchecked text that ParsePort can then validate.
 */
#include "conn/host_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace bridge::conn {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "80x" stops early and "65536" is out of range, while "0" is
  // accepted.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "[::1]:443" gives host "::1" and port "443". port is a view into text, so text must outlive it.
// host may already be set when the result is false, as for "name:".
bool SplitHostAndPort(std::string_view text, std::string& host, std::string_view& port) {
  port = {};
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
    return !port.empty();
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) {
    host = text;  // no colon, or a bare IPv6 address
    return true;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return !port.empty();
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters because tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string FirstEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // The first non-empty variable wins; an empty one counts as unset.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace bridge::conn
