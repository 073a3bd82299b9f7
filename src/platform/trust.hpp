#pragma once
// The certificate authorities a TLS client of this program trusts.

#include <openssl/types.h>

#include <string>

namespace bridge::platform {

// Makes ctx verify peers against the roots a user of this machine trusts, and against the
// bundle that SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a hashed folder) names, when set:
// tests trust their throw-away CA that way, and so can a user who keeps a bundle of their own.
// On POSIX systems these are OpenSSL's default verify paths. On Windows they are the system's
// ROOT certificate store: OpenSSL's compiled-in paths would name folders of the build machine.
// Returns the empty text on success, else what went wrong.
std::string TrustSystemRoots(SSL_CTX* ctx);

}  // namespace bridge::platform
