#pragma once
// A server-side connection wrapper that holds back everything written to it until the held
// bytes hold one control frame, the HTTP/2 client preface and a HEADERS frame, then sends
// them in one write (so in one TLS record): the harshest way a bridge server can put its
// HTTP/2 start right behind UpgradeToHTTP2Tunnel. Later writes pass straight through.

#include "conn/conn.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace bridge::testsupport {

// onFlush receives the size of the one combined write.
std::shared_ptr<conn::Conn> CoalescingConn(std::shared_ptr<conn::Conn> inner,
                                           std::function<void(std::size_t)> onFlush);

}  // namespace bridge::testsupport
