#pragma once
// Routes the requests the bridge server sends on an upgraded control connection: tunnel
// requests to the model's tunnel handler, every other request (a poll of the message
// connection) to the message connection.

#include "http2/message_conn.hpp"
#include "http2/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace bridge::client {

class Model;

// Lives as long as the HTTP/2 service of its control connection; holds the model, so tunnel
// requests still running after the run ended find it.
class HTTPRouter {
 public:
  HTTPRouter(std::shared_ptr<Model> model, std::shared_ptr<http2::Http2Conn> http2Conn);

  // A request whose "X-REQUEST-CONNECTION-HEADER" is exactly "true" is a tunnel.
  boost::asio::awaitable<void> serveHTTP(std::shared_ptr<http2::Http2ResponseWriter> w,
                                         std::shared_ptr<http2::Http2Request> r) const {
    return route_(std::move(w), std::move(r));
  }

 private:
  std::shared_ptr<Model> model_;
  std::shared_ptr<http2::Http2Conn> http2Conn_;
  http2::Http2Handler route_;
};

}  // namespace bridge::client
