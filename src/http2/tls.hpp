#pragma once
// What TLS an HTTP/2 connection may run on (RFC 7540 section 9.2): TLS 1.2 or newer, and
// under TLS 1.2 no cipher suite of appendix A, that is nothing without ephemeral key
// exchange and an AEAD cipher.

#include "util/error.hpp"

#include <openssl/types.h>

namespace bridge::http2 {

// Refuses an established TLS session HTTP/2 must not run on. conn::RestrictTlsToHttp2 makes
// a context that only negotiates sessions this accepts.
util::Error CheckHttp2Tls(const SSL* ssl);

}  // namespace bridge::http2
