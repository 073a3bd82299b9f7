#include "conn/tls_config.hpp"

#include "conn/http2_tls.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

namespace bridge::conn {

util::Result<TlsConfig> NewTlsConfig(std::string serverName) {
  namespace ssl = boost::asio::ssl;
  boost::system::error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths(ec);
  if (ec) return util::Error{ec};
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return util::Error{ec};
  // Control and proxy connections both end up carrying HTTP/2, so only sessions HTTP/2
  // may run on are negotiated at all.
  if (auto err = RestrictTlsToHttp2(ctx->native_handle())) return err;
  return TlsConfig{std::move(serverName), std::move(ctx)};
}

}  // namespace bridge::conn
