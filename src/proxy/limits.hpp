#pragma once
// What one client of the local proxies may send and how long it may take, in one place; their
// buffer sizes are with the data path's other sizes in conn/data_plane.hpp.

#include <chrono>
#include <cstdint>

namespace bridge::proxy::limits {

// A request head larger than browsers send (common servers take 8 to 64 KiB) is refused with
// 431: a client cannot make the proxy hold more than this per connection while it waits.
inline constexpr std::uint32_t kRequestHeadLimit = 64 << 10;
// An answer's head comes from the application the user runs: only a sanity bound.
inline constexpr std::uint32_t kAnswerHeadLimit = 1 << 20;

// A client must finish a request head within this time after the proxy starts waiting for it
// (on a fresh connection or between kept-alive requests), else the connection is closed: a
// client that dribbles its head holds a descriptor and memory only that long.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};

// After an answer that ends the connection (400, 431, 502, a refused CONNECT) the proxy stops
// sending and reads, discarding, what the client still sends, so that closing does not reset
// the connection under the answer. Bounded in time, and the bytes are not kept.
inline constexpr std::chrono::seconds kLingerAfterRefusal{5};

}  // namespace bridge::proxy::limits
