#include "conn/tls_config.hpp"

#include "platform/trust.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bridge::conn {

util::Result<TlsConfig> NewTlsConfig(std::string serverName) {
  namespace ssl = boost::asio::ssl;
  boost::system::error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto failed = LoadTrustedRoots(ctx->native_handle()); !failed.empty()) {
    return util::Error{failed};
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return util::Error{ec};
  // Control and proxy connections both end up carrying HTTP/2, so only sessions HTTP/2
  // may run on are negotiated at all.
  if (auto err = RestrictTlsToHttp2(ctx->native_handle())) return err;
  return TlsConfig{std::move(serverName), std::move(ctx)};
}

std::string LoadTrustedRoots(SSL_CTX* ctx) {
  if (auto failed = platform::TrustSystemRoots(ctx); !failed.empty()) return failed;
  // The first verification against a root fills that root's cached extensions in place. With
  // proxy connections on loops of their own, two handshakes would do it at once, so it is done
  // here, before the context is shared.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_get_extension_flags(root);
  }
  return {};
}

util::Error RestrictTlsToHttp2(SSL_CTX* ctx) {
  if (ctx == nullptr) return util::Error{"http2: no TLS context"};
  if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION &&
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return util::Error{"http2: cannot set the minimum TLS version"};
  }
  // TLS 1.3 suites are configured apart (SSL_CTX_set_ciphersuites) and all acceptable.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL") != 1) {
    return util::Error{"http2: cannot set the TLS cipher suites"};
  }
  return {};
}

}  // namespace bridge::conn
