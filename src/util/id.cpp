/*
 * Derives names and ids from the machine's interfaces, from random draws and from a hash. The
 * functions that ask the platform hand its listing to pickMacAddr or filterIPv4, which depend on
 * their argument alone and can be run on made-up listings. A failed query gives an empty string on
 * the hardware address path, but an Error in GetLocalAddressInfo.
 */
#include "util/id.hpp"

#include "platform/host.hpp"
#include "util/random.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace bridge::util {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0f]);
}

// Keeps only the number and puts it in Boost's system category, so the code passed in must carry
// an operating system error number.
Error osError(const std::error_code& ec) {
  return Error(boost::system::error_code(ec.value(), boost::system::system_category()));
}

// The mapped form is ten zero bytes, two of 0xff, then the IPv4 address in bytes 12 to 15.
bool isIPv4Mapped(const std::vector<std::uint8_t>& ip) {
  if (ip.size() != 16) return false;
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

}  // namespace

std::string pickMacAddr(const std::vector<platform::Interface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.up || i.hardwareAddr.empty()) continue;
    std::string out;
    for (std::size_t k = 0; k < i.hardwareAddr.size(); ++k) {
      if (k > 0) out.push_back(':');
      appendHex(out, i.hardwareAddr[k]);
    }
    return out;
  }
  return {};
}

std::string getMacAddr() {
  std::error_code ec;
  auto interfaces = platform::ListInterfaces(ec);
  if (ec) return {};
  return pickMacAddr(interfaces);
}

std::string AutoBridgeName() {
  std::string name;
  for (char c : getMacAddr()) {
    if (c != ':') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::vector<std::string> filterIPv4(const std::vector<platform::InterfaceAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    const std::uint8_t* v4 = nullptr;
    if (a.ip.size() == 4) {
      v4 = a.ip.data();
    } else if (isIPv4Mapped(a.ip)) {
      v4 = a.ip.data() + 12;
    } else {
      continue;  // not IP, or a real IPv6 address (::1 included)
    }
    if (v4[0] == 127) continue;
    out.push_back(std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
                  std::to_string(v4[3]));
  }
  return out;
}

LocalAddressInfo GetLocalAddressInfo() {
  std::error_code ec;
  std::string host = platform::HostName(ec);
  if (ec) return {{}, {}, osError(ec)};
  auto addrs = platform::ListInterfaceAddresses(ec);
  if (ec) return {{}, {}, osError(ec)};
  return {filterIPv4(addrs), std::move(host), Error()};
}

std::string RandId(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(2 * static_cast<std::size_t>(n));
  std::uint32_t draw = 0;
  for (int i = 0; i < n; ++i) {
    // One draw serves four bytes, lowest first: n = 5 takes two draws and uses only the low byte
    // of the second. Changing this would change the ids a given seed produces.
    if (i % 4 == 0) draw = RandomUint32();
    appendHex(out, static_cast<std::uint8_t>(draw >> (8 * (i % 4))));
  }
  return out;
}

std::string CalculateClientId(std::string_view name, std::int64_t number) {
  std::string text(name);
  text += "-";
  text += std::to_string(number);
  // Sized for OpenSSL's largest digest; len comes back as 20 for SHA-1, which makes 40 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    // Only a broken crypto library fails here; an id that cannot match is the safe answer.
    return {};
  }
  std::string out;
  for (unsigned int i = 0; i < len; ++i) appendHex(out, digest[i]);
  return out;
}

}  // namespace bridge::util
