/*
 * Lists interfaces and IP addresses by walking the linked list that getifaddrs builds. Each
 * listing takes its own snapshot through a shared helper, whose unique_ptr frees the list on every
 * return path, so results hold copies and no pointers into it. One listing folds the entries into
 * a single record per interface name; the other keeps one record per IP address. As the snapshots
 * are separate, an interface that comes or goes between two calls can be in one result and not the
 * other.
 */
#if !defined(_WIN32)

#include "platform/net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <netpacket/packet.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <net/if_dl.h>
#endif

namespace bridge::platform {
namespace {

using IfAddrs = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

IfAddrs getIfAddrs(std::error_code& ec) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    ec = std::error_code(errno, std::system_category());
    return IfAddrs(nullptr, &freeifaddrs);
  }
  ec.clear();
  return IfAddrs(head, &freeifaddrs);
}

std::vector<std::uint8_t> hardwareAddr(const sockaddr* sa) {
  std::vector<std::uint8_t> addr;
#if defined(__linux__)
  if (sa->sa_family != AF_PACKET) return addr;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  // The length is capped at the array's 8 bytes; a 20-byte InfiniBand address keeps only its first
  // 8.
  std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
  addr.assign(ll->sll_addr, ll->sll_addr + len);
#elif defined(AF_LINK)
  if (sa->sa_family != AF_LINK) return addr;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(sa);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(LLADDR(dl));
  addr.assign(bytes, bytes + dl->sdl_alen);
#endif
  // The kernel reports all-zero bytes for interfaces that have no hardware address (loopback).
  if (std::all_of(addr.begin(), addr.end(), [](std::uint8_t b) { return b == 0; })) addr.clear();
  return addr;
}

// Copies one address field as raw bytes in network order: sin_addr gives 4, sin6_addr gives 16.
// The cast is unchecked, so the caller must have matched sa_family to Sockaddr first.
template <class Sockaddr, class Field>
std::vector<std::uint8_t> bytesOf(const sockaddr* sa, Field Sockaddr::*field) {
  const auto* s = reinterpret_cast<const Sockaddr*>(sa);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&(s->*field));
  return {p, p + sizeof(s->*field)};
}

}  // namespace

std::vector<Interface> ListInterfaces(std::error_code& ec) {
  std::vector<Interface> out;
  auto head = getIfAddrs(ec);
  if (ec) return out;
  // getifaddrs gives one entry per address; an interface is listed where it first appears.
  for (const ifaddrs* it = head.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found =
        std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      out.push_back(Interface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0, {}});
      // The push may have moved the vector's storage, so the iterator is taken afresh.
      found = out.end() - 1;
    }
    // An entry of another family yields no bytes and leaves the field empty, so later entries of
    // the same interface get their turn; the first real hardware address stays.
    if (it->ifa_addr != nullptr && found->hardwareAddr.empty())
      found->hardwareAddr = hardwareAddr(it->ifa_addr);
  }
  return out;
}

std::vector<InterfaceAddress> ListInterfaceAddresses(std::error_code& ec) {
  std::vector<InterfaceAddress> out;
  auto head = getIfAddrs(ec);
  if (ec) return out;
  for (const ifaddrs* it = head.get(); it != nullptr; it = it->ifa_next) {
    // An interface with no address of its own can appear with a null ifa_addr.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.interfaceName = it->ifa_name != nullptr ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      a.ip = bytesOf(it->ifa_addr, &sockaddr_in::sin_addr);
      if (it->ifa_netmask != nullptr) a.mask = bytesOf(it->ifa_netmask, &sockaddr_in::sin_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      a.ip = bytesOf(it->ifa_addr, &sockaddr_in6::sin6_addr);
      if (it->ifa_netmask != nullptr) a.mask = bytesOf(it->ifa_netmask, &sockaddr_in6::sin6_addr);
    } else {
      continue;  // link-layer and other non-IP entries
    }
    // Without a netmask the address stands alone: 4 bytes of 255 make a /32, 16 make a /128.
    if (a.mask.size() != a.ip.size()) a.mask.assign(a.ip.size(), 0xff);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace bridge::platform

#endif  // !_WIN32
