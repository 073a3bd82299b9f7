#include "conn/tls_config.hpp"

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
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return util::Error{"tls: cannot set the minimum protocol version"};
  }
  return TlsConfig{std::move(serverName), std::move(ctx)};
}

}  // namespace bridge::conn
