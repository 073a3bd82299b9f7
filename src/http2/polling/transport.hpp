#pragma once
// The HTTP/2 client side of the message connection's polling role. It never dials: client
// connections are made over stream connections we already hold, and each request goes out on
// the client connection a ConnectionPool hands out for its address.

#include "conn/conn.hpp"
#include "http2/body.hpp"
#include "http2/client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace bridge::http2 {

class ConnectionPool;

// The answer to one request: its head, its body still to be read, and the client
// connection that carried it.
struct Http2Exchange {
  Http2Response Head;
  std::shared_ptr<Http2BodyReader> Body;
  std::shared_ptr<Http2Client> ClientConn;
};

// Lives on the executor of the streams it runs on. Owned through std::shared_ptr.
class Http2Transport : public std::enable_shared_from_this<Http2Transport> {
 public:
  // Where client connections come from and where a connection that ended is reported.
  void SetConnPool(std::weak_ptr<ConnectionPool> pool);

  // Starts an HTTP/2 client connection on stream: the preface and SETTINGS go out and it
  // reads the stream in a task of its own until the connection ends, which it reports to the
  // pool (MarkDead).
  util::Result<std::shared_ptr<Http2Client>> NewClientConn(std::shared_ptr<conn::Stream> stream);

  // Sends req with body as its whole body (no declared length) on the client connection the
  // pool gives for the request's address, and waits for the answer's head.
  boost::asio::awaitable<util::Result<Http2Exchange>> RoundTrip(Http2ClientRequest req, std::string body);

 private:
  std::weak_ptr<ConnectionPool> pool_;
};

// The address a request is sent to: the authority with the HTTPS port when it names none.
std::string RequestAddress(std::string_view authority);

}  // namespace bridge::http2
