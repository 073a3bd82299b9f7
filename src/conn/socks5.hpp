#pragma once
// The numbers of the SOCKS5 protocol and of its username/password exchange, shared by the
// client that dials through a SOCKS5 proxy and the local SOCKS5 proxy we serve.

#include <cstdint>

namespace bridge::conn::socks5 {

inline constexpr std::uint8_t kVersion = 5;

// Authentication methods.
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNone = 0xFF;  // none of those offered is acceptable

// The version of the username/password exchange.
inline constexpr std::uint8_t kAuthVersion = 1;

inline constexpr std::uint8_t kCmdConnect = 1;

// Address types.
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

}  // namespace bridge::conn::socks5
