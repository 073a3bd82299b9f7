#if defined(_WIN32)

#include "platform/trust.hpp"

// windows.h must come before wincrypt.h; the blank line keeps them apart.
#include <windows.h>

#include <wincrypt.h>

// wincrypt.h names macros that OpenSSL uses as identifiers.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace bridge::platform {
namespace {

// The certificates of the system's ROOT store, the one Windows itself trusts for TLS. A
// certificate OpenSSL cannot read (or already holds) is left out rather than failing the rest.
std::string addRootStore(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return "tls: cannot open the system's ROOT certificate store (error " + std::to_string(GetLastError()) +
           ")";
  }
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  CertCloseStore(system, 0);
  ERR_clear_error();
  return {};
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string TrustSystemRoots(SSL_CTX* ctx) {
  if (ctx == nullptr) return "tls: no context";
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Only the environment's bundle, never OpenSSL's default paths: those name folders of the
  // machine the program was built on, which anyone may be able to create on a user's machine.
  // As with OpenSSL's own defaults, a bundle that cannot be read adds nothing and is no error.
  if (const char* file = environment(X509_get_default_cert_file_env())) {
    X509_STORE_load_file(store, file);
  }
  if (const char* dir = environment(X509_get_default_cert_dir_env())) {
    X509_STORE_load_path(store, dir);
  }
  ERR_clear_error();
  return addRootStore(store);
}

}  // namespace bridge::platform

#endif  // _WIN32
