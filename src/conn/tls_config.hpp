#pragma once
// TLS client settings shared by every connection to one server.

#include "util/error.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace bridge::conn {

struct TlsConfig {
  // Name sent as SNI and checked against the certificate; empty means the host part of the
  // address being dialled.
  std::string ServerName;
  // Shared by all connections made with these settings; never null in a config made by
  // NewTlsConfig.
  std::shared_ptr<boost::asio::ssl::context> Context;
};

// Verifies the peer's chain against the system's trusted roots (platform::TrustSystemRoots, so
// SSL_CERT_FILE is honoured when the context is made) and refuses anything below TLS 1.2.
util::Result<TlsConfig> NewTlsConfig(std::string serverName = {});

// Loads the system's trusted roots (platform::TrustSystemRoots) into ctx and settles what
// OpenSSL otherwise works out from each root on first use (its extensions and key
// identifiers), so that handshakes running on several loops at once only read the shared
// store. Returns the text of a failure; empty when the roots are loaded.
std::string LoadTrustedRoots(SSL_CTX* ctx);

// Restricts a TLS context to what HTTP/2 allows (RFC 7540 section 9.2), so the handshake can
// only end in a session HTTP/2 may run on: TLS 1.2 at least, and for TLS 1.2 only ECDHE/DHE
// suites with AEAD. Control and proxy connections both carry HTTP/2, so every context of ours
// is restricted, the servers of the tests included.
util::Error RestrictTlsToHttp2(SSL_CTX* ctx);

}  // namespace bridge::conn
