#pragma once
// What TLS an HTTP/2 connection may run on (RFC 7540 section 9.2): TLS 1.2 or newer, and
// under TLS 1.2 no cipher suite of appendix A, that is nothing without ephemeral key
// exchange and an AEAD cipher.

#include "util/error.hpp"

#include <openssl/types.h>

namespace bridge::conn {

// Refuses an established TLS session HTTP/2 must not run on.
util::Error CheckHttp2Tls(const SSL* ssl);
// Restricts a TLS context to what HTTP/2 allows, so the handshake can only end in an
// acceptable session: TLS 1.2 at least, and for TLS 1.2 only ECDHE/DHE suites with AEAD.
util::Error RestrictTlsToHttp2(SSL_CTX* ctx);

}  // namespace bridge::conn
