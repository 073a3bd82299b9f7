/*
 * Judges a session by what was negotiated: version first, then, for TLS 1.2, key exchange and
 * cipher. An empty error means it is acceptable.
 */
#include "http2/tls.hpp"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <string>

namespace bridge::http2 {

util::Error CheckHttp2Tls(const SSL* ssl) {
  if (ssl == nullptr) return util::Error{"http2: no TLS session"};
  int version = SSL_version(ssl);
  if (version < TLS1_2_VERSION) {
    return util::Error{std::string("http2: TLS version too old: ") + SSL_get_version(ssl)};
  }
  if (version >= TLS1_3_VERSION) return {};  // every TLS 1.3 suite is AEAD with ephemeral keys
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return util::Error{"http2: no cipher suite negotiated"};
  int kx = SSL_CIPHER_get_kx_nid(cipher);
  // Both conditions must hold: ECDHE with a CBC cipher fails on AEAD, and static RSA with AES-GCM
  // fails on key exchange.
  bool ephemeral = kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_ecdhe_psk || kx == NID_kx_dhe_psk;
  if (!ephemeral || SSL_CIPHER_is_aead(cipher) != 1) {
    return util::Error{std::string("http2: prohibited TLS cipher suite ") + SSL_CIPHER_get_name(cipher)};
  }
  return {};
}

}  // namespace bridge::http2
