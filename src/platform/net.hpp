#pragma once
// The machine's network interfaces and their addresses, as the operating system reports them.
// Only listing lives here; choosing among them is the caller's business.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace bridge::platform {

struct Interface {
  std::string name;
  bool up = false;
  // Empty when the interface has none (loopback, tunnels).
  std::vector<std::uint8_t> hardwareAddr;
};

struct InterfaceAddress {
  std::string interfaceName;
  std::vector<std::uint8_t> ip;    // 4 bytes for IPv4, 16 for IPv6
  std::vector<std::uint8_t> mask;  // same length as ip
};

// In the order the operating system reports them; ec is set and the list empty on failure.
std::vector<Interface> ListInterfaces(std::error_code& ec);
std::vector<InterfaceAddress> ListInterfaceAddresses(std::error_code& ec);

}  // namespace bridge::platform
