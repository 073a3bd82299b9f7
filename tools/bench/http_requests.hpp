#pragma once
// Plain HTTP/1.1 requests, kept alive, through the program's HTTP proxy or straight to the
// application: the rig of the plain-request row.

#include "platform.hpp"
#include "transfer.hpp"

#include <cstdint>

namespace bridge::bench {

// Body bytes of one plain request or answer: large enough that the proxy's body buffer
// matters (a proxy that moves them in small reads shows here), as a page or an upload would.
inline constexpr std::uint64_t kHttpBody = 384 << 10;
inline constexpr int kHttpConnections = 8;

// Plain requests on kHttpConnections kept-alive connections at once, `count` on each:
// through the program's HTTP proxy (each connection one tunnel), or straight to the
// application when p is null.
Reading PlainRequests(World& w, Program* p, int count);

}  // namespace bridge::bench
