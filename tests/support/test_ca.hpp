#pragma once
// A throw-away certificate authority for TLS tests, made once per test process.
//
// InstallTestCa() makes the CA, writes its certificate to a PEM file in a temporary directory
// and points SSL_CERT_FILE at that file, so every TLS client context made afterwards (OpenSSL's
// default verify paths) trusts it. Call it before the code under test makes any TLS context;
// every other function here calls it first. Thread-safe and idempotent. With BRIDGE_TEST_CA_DIR
// set, every process uses the one CA kept in that directory (made there by the first).
//
// Server certificates (all EC P-256, valid from an hour ago for a day):
//   Good       subject localhost; names DNS:localhost, DNS:<ProxiedHost> and IP:127.0.0.1; signed
//              by the test CA.
//   WrongHost  names DNS:wrong.example only; signed by the test CA.
//   Untrusted  names like Good, but signed by a second CA nobody trusts.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace bridge::testsupport {

// A name of 127.0.0.1 that only the test proxies resolve (http_proxies.hpp): a bridge server
// reached through one of them goes by this name, since loopback hosts go direct.
inline constexpr std::string_view ProxiedHost = "bridge.proxied.test";

enum class ServerCert { Good, WrongHost, Untrusted };

struct CertAndKey {
  std::string CertPem;  // the leaf certificate
  std::string KeyPem;   // its private key (PKCS#8)
};

void InstallTestCa();
// Path of the PEM file that SSL_CERT_FILE names.
const std::string& TestCaFile();
std::string TestCaPem();
CertAndKey ServerCertificate(ServerCert which = ServerCert::Good);
// A TLS server context (TLS 1.2 or newer) serving that certificate.
std::shared_ptr<boost::asio::ssl::context> ServerContext(ServerCert which = ServerCert::Good);

}  // namespace bridge::testsupport
