// Where a tunnel starts. The bridge server sends tunnel requests on the upgraded control
// connection, mixed with the polls of the message connection that carries the control
// messages; the router sends each tunnel to the tunnel handler (handler.cpp) and every other
// request to the message connection. A proxy connection carries tunnels only: its requests go
// to the handler directly (proxy_connection.cpp).

#include "http2/message_conn.hpp"
#include "tunnel/tunnels.hpp"

namespace bridge::tunnel {

http2::Http2Handler Tunnels::Router(std::shared_ptr<const ControlView> control,
                                    std::shared_ptr<http2::Http2Conn> messageConn) {
  return [tunnels = shared_from_this(), control = std::move(control), messageConn = std::move(messageConn)](
             std::shared_ptr<http2::Http2ResponseWriter> w, std::shared_ptr<http2::Http2Request> r) {
    if (http2::IsTunnelRequest(*r)) return tunnels->serveHTTP(control, std::move(w), std::move(r));
    return messageConn->ServeClient(std::move(w), std::move(r));
  };
}

}  // namespace bridge::tunnel
