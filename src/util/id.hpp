#pragma once
// Identity of this machine and the identifiers derived from it.

#include "platform/net.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::util {

// The first up interface's hardware address as upper-case hex without separators
// ("001A2B3C4D5E"); empty when no interface qualifies.
std::string AutoBridgeName();

// The first up interface's hardware address as "00:1a:2b:3c:4d:5e"; empty when none qualifies
// or the interfaces cannot be listed.
std::string getMacAddr();
// The choice getMacAddr makes, on a given listing.
std::string pickMacAddr(const std::vector<platform::Interface>& interfaces);

struct LocalAddressInfo {
  std::vector<std::string> addresses;  // dotted IPv4, in the OS's order, duplicates kept
  std::string hostName;
  Error err;  // when set, both of the above are empty
};
LocalAddressInfo GetLocalAddressInfo();
// The non-loopback IPv4 addresses (IPv4-mapped IPv6 included) in dotted form, in order.
std::vector<std::string> filterIPv4(const std::vector<platform::InterfaceAddress>& addrs);

// 2n lower-case hex digits drawn from the process-wide generator (util/random.hpp).
std::string RandId(int n);

// Lower-case hex SHA-1 of "<name>-<number>": stable for a bridge name within an organisation.
std::string CalculateClientId(std::string_view name, std::int64_t number);

}  // namespace bridge::util
