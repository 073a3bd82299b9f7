#if !defined(_WIN32)

#include "platform/trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace bridge::platform {

std::string TrustSystemRoots(SSL_CTX* ctx) {
  if (ctx == nullptr) return "tls: no context";
  // Reads SSL_CERT_FILE and SSL_CERT_DIR in place of the distribution's bundle when set.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::string("tls: cannot load the trusted roots: ") + text;
  }
  return {};
}

}  // namespace bridge::platform

#endif  // !_WIN32
