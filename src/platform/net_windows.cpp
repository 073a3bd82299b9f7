/*
 * Lists adapters and their unicast addresses from GetAdaptersAddresses. A helper fetches the whole
 * adapter list into one byte buffer, growing it as needed, and both listings walk the linked
 * records inside that buffer while it is alive, copying out what they return. Flags leave out the
 * record kinds a listing does not read. Both use AdapterName as the interface name, so entries of
 * the two lists can be matched by it.
 */
#if defined(_WIN32)

#include "platform/net.hpp"

// winsock2.h must come before the other Windows headers; the blank line keeps them apart.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>

namespace bridge::platform {
namespace {

// The adapter list, in the order the system reports it; the buffer owns every record.
std::vector<unsigned char> getAdapters(ULONG flags, std::error_code& ec) {
  ULONG size = 16 * 1024;  // the documented starting size that avoids a second call on most hosts
  std::vector<unsigned char> buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // On input size tells the system how large the buffer is, so the two must agree before each
    // call.
    buf.resize(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) {
      ec.clear();
      // The vector's storage changes hands without being copied. The records point at each other
      // inside it, so a copied buffer would hold pointers into the old one.
      return buf;
    }
    if (rc == ERROR_NO_DATA) {  // no adapters at all
      ec.clear();
      return {};
    }
    if (rc != ERROR_BUFFER_OVERFLOW) {
      ec = std::error_code(static_cast<int>(rc), std::system_category());
      return {};
    }
    // size now holds what the system needs; adapters may appear in between, so try again.
  }
  ec = std::error_code(ERROR_BUFFER_OVERFLOW, std::system_category());
  return {};
}

// With no adapters the buffer is empty; the null returned here makes the callers' loops run zero
// times.
const IP_ADAPTER_ADDRESSES* first(const std::vector<unsigned char>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

// Turns a prefix length into a mask of the given number of bytes. A prefix of 0 leaves all bytes
// zero, and bits beyond the last byte are ignored.
std::vector<std::uint8_t> prefixMask(std::size_t bytes, unsigned prefix) {
  std::vector<std::uint8_t> mask(bytes, 0);
  for (std::size_t i = 0; i < bytes && prefix > 0; ++i) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    // Shifting 0xff00 right by bits leaves that many leading ones in the low byte. For 4 bytes and
    // prefix 20, two rounds of 8 give 255, 255, then 4 bits give 0xff0, cut to 240, and the last
    // byte stays 0.
    mask[i] = static_cast<std::uint8_t>(0xff00u >> bits);
    prefix -= bits;
  }
  return mask;
}

}  // namespace

std::vector<Interface> ListInterfaces(std::error_code& ec) {
  std::vector<Interface> out;
  auto buf = getAdapters(
      GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, ec);
  if (ec) return out;
  for (const auto* a = first(buf); a != nullptr; a = a->Next) {
    Interface i;
    i.name = a->AdapterName != nullptr ? a->AdapterName : "";
    // Any other state, such as dormant or testing, counts as down.
    i.up = a->OperStatus == IfOperStatusUp;
    ULONG len = a->PhysicalAddressLength;
    if (len > MAX_ADAPTER_ADDRESS_LENGTH) len = MAX_ADAPTER_ADDRESS_LENGTH;
    i.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + len);
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<InterfaceAddress> ListInterfaceAddresses(std::error_code& ec) {
  std::vector<InterfaceAddress> out;
  auto buf = getAdapters(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, ec);
  if (ec) return out;
  for (const auto* a = first(buf); a != nullptr; a = a->Next) {
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress addr;
      addr.interfaceName = a->AdapterName != nullptr ? a->AdapterName : "";
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        addr.ip.assign(p, p + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        addr.ip.assign(p, p + 16);
      } else {
        continue;
      }
      // Windows reports a prefix length here, not a mask, so the mask is built to match the
      // address length.
      addr.mask = prefixMask(addr.ip.size(), u->OnLinkPrefixLength);
      out.push_back(std::move(addr));
    }
  }
  return out;
}

}  // namespace bridge::platform

#endif  // _WIN32
