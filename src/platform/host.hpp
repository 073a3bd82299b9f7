#pragma once
// Host name and secure random bytes from the operating system.

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace bridge::platform {

// The machine's host name; ec is set and the text empty on failure.
std::string HostName(std::error_code& ec);

// Fills out completely from the OS secure random source, or sets ec.
void SecureRandomBytes(std::span<std::uint8_t> out, std::error_code& ec);

}  // namespace bridge::platform
