/*
 * Makes a throwaway CA, a second CA that clients are not told about, and three server
 * certificates, once per process on first use. Every public function goes through material(),
 * which either generates the set into a temporary directory or loads it from a kept one, and in
 * both cases points SSL_CERT_FILE at the CA file. Code that verifies against OpenSSL's default
 * paths must therefore load them after the first call here. Failures are thrown as runtime_error.
 */
#include "support/test_ca.hpp"

#include "support/environment.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace bridge::testsupport {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Extensions that name a key read the certificates held in ctx, so the subject's public key must
// be set before this is called.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A CA when issuer is null (self-signed), else a server certificate for the names in san.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
  static std::mt19937_64 serials{std::random_device{}()};
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "X509_set_version");
  // The shift leaves 63 bits, which fit a positive signed 64-bit number. Random serials keep
  // certificates of the same issuer apart, also across processes.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serials() >> 1) == 1, "serial");
  // Starts an hour in the past, so a clock slightly behind still accepts it; the end is a day from
  // now.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  // Points into the certificate, so the entries added below change its subject directly.
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bridge tests"), -1, -1, 0) == 1,
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1,
        "subject CN");
  // The name is copied, so for a self-signed certificate this has to come after the subject's
  // entries are added.
  check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // A CA acts as its own issuer here; the key identifiers below are computed from these two
  // certificates.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copied from the issuer's subject key identifier; "always" makes this fail if the issuer has
    // none, which is why CAs get one above.
    addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(x, &ctx, NID_subject_alt_name, san);
  }
  // Comes last, since the signature covers everything set so far. The result is the signature's
  // length, hence the test for more than 0.
  check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Copies the bytes out, because the memory belongs to the BIO and goes when the caller frees it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

// Written without a cipher or passphrase, so ServerContext can load it without a password
// callback.
std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio");
  return bioText(bio.get());
}

// Removes the CA's directory when the process that made it ends; a forked child that exits
// leaves it to its parent.
struct CaDir {
  // Stays empty for a CA loaded from a kept directory, which the destructor then leaves in place.
  std::string path;
  pid_t owner = ::getpid();
  CaDir() = default;
  CaDir(const CaDir&) = delete;
  CaDir& operator=(const CaDir&) = delete;
  ~CaDir() {
    if (path.empty() || ::getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

struct Material {
  CaDir dir;
  std::string caFile;
  std::string caPem;
  CertAndKey good;
  CertAndKey wrongHost;
  CertAndKey untrusted;
};

// A file that cannot be opened gives an empty string, not an error; load checks for that.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the size checked next includes
  // everything flushed.
  std::ofstream(path, std::ios::binary) << text;
  check(std::filesystem::file_size(path) == text.size(), "writing a CA file");
}

// The material as files in dir: the CA certificate (ca.pem, what SSL_CERT_FILE names) and
// each server certificate with its key.
const std::pair<const char*, CertAndKey Material::*> kLeafFiles[] = {
    {"good", &Material::good}, {"wrong-host", &Material::wrongHost}, {"untrusted", &Material::untrusted}};

void save(const Material& m, const std::filesystem::path& dir) {
  // Written beside and renamed into place, so a process starting meanwhile never reads half.
  const auto partial = dir.string() + ".partial-" + std::to_string(::getpid());
  std::filesystem::create_directories(partial);
  writeFile(std::filesystem::path(partial) / "ca.pem", m.caPem);
  for (const auto& [name, leaf] : kLeafFiles) {
    writeFile(std::filesystem::path(partial) / (std::string(name) + ".pem"), (m.*leaf).CertPem);
    writeFile(std::filesystem::path(partial) / (std::string(name) + ".key"), (m.*leaf).KeyPem);
  }
  std::error_code ec;
  // Fails when dir already exists with files in it, so the first complete set stays and this one
  // is dropped.
  std::filesystem::rename(partial, dir, ec);
  if (ec) std::filesystem::remove_all(partial, ec);  // another process got there first
}

void load(Material& m, const std::filesystem::path& dir) {
  m.caPem = readFile(dir / "ca.pem");
  for (const auto& [name, leaf] : kLeafFiles) {
    (m.*leaf).CertPem = readFile(dir / (std::string(name) + ".pem"));
    (m.*leaf).KeyPem = readFile(dir / (std::string(name) + ".key"));
  }
  m.caFile = (dir / "ca.pem").string();
  check(!m.caPem.empty() && !m.good.KeyPem.empty(), "reading the kept CA");
}

// Declared ahead because fill and generate are both free functions and fill comes first.
void generate(Material& m);

void fill(Material& m) {
  // BRIDGE_TEST_CA_DIR keeps one CA across processes (a server restarted on the same port
  // must present a certificate its running clients still trust): the first process writes it
  // there, later ones read it. Nobody removes it.
  if (const char* keep = std::getenv("BRIDGE_TEST_CA_DIR"); keep != nullptr && *keep != '\0') {
    const std::filesystem::path dir(keep);
    if (!std::filesystem::exists(dir / "ca.pem")) {
      Material made;
      generate(made);  // in a temporary directory of its own, removed with it
      save(made, dir);
    }
    // Read back even when just saved: if another process won the rename, its CA is the one to use,
    // not ours.
    load(m, dir);
    // Needed after generate(made) too, which pointed the variable at a temporary file that is gone
    // by now.
    SetEnvironment("SSL_CERT_FILE", m.caFile);
    return;
  }
  generate(m);
}

void generate(Material& m) {
  KeyPtr caKey = newKey();
  CertPtr ca = makeCert(caKey.get(), "bridge test CA", nullptr, nullptr, nullptr);
  KeyPtr otherCaKey = newKey();
  CertPtr otherCa = makeCert(otherCaKey.get(), "bridge untrusted CA", nullptr, nullptr, nullptr);
  m.caPem = certPem(ca.get());

  // Each server certificate gets a fresh key; both are turned into PEM text before the OpenSSL
  // objects are freed.
  auto leaf = [](const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
    KeyPtr key = newKey();
    CertPtr cert = makeCert(key.get(), cn, issuer, issuerKey, san);
    return CertAndKey{certPem(cert.get()), keyPem(key.get())};
  };
  const std::string goodNames = "DNS:localhost,DNS:" + std::string(ProxiedHost) + ",IP:127.0.0.1";
  m.good = leaf("localhost", ca.get(), caKey.get(), goodNames.c_str());
  // Signed by the trusted CA, so a client that refuses it does so over the name.
  m.wrongHost = leaf("wrong.example", ca.get(), caKey.get(), "DNS:wrong.example");
  // The reverse case: the names fit localhost, but the signing CA is not in the CA file.
  m.untrusted = leaf("localhost", otherCa.get(), otherCaKey.get(), "DNS:localhost,IP:127.0.0.1");

  const std::filesystem::path dir = MakeTempDir("bridge-test-ca-");
  // Recorded before the file is written, so the directory is still removed if a check below
  // throws.
  m.dir.path = dir.string();
  m.caFile = (dir / "ca.pem").string();
  std::ofstream(m.caFile, std::ios::binary) << m.caPem;
  check(std::filesystem::file_size(m.caFile) == m.caPem.size(), "writing the CA file");
  SetEnvironment("SSL_CERT_FILE", m.caFile);
}

// Destroyed at process exit, which removes the CA's directory.
const Material& material() {
  static Material m;
  // Initialising this static runs fill once, even with several threads calling; if fill throws,
  // the next call tries again.
  [[maybe_unused]] static const bool filled = (fill(m), true);
  return m;
}

}  // namespace

void InstallTestCa() { (void)material(); }
const std::string& TestCaFile() { return material().caFile; }
std::string TestCaPem() { return material().caPem; }

CertAndKey ServerCertificate(ServerCert which) {
  const Material& m = material();
  switch (which) {
    case ServerCert::Good:
      return m.good;
    case ServerCert::WrongHost:
      return m.wrongHost;
    case ServerCert::Untrusted:
      return m.untrusted;
  }
  return m.good;
}

std::shared_ptr<boost::asio::ssl::context> ServerContext(ServerCert which) {
  namespace ssl = boost::asio::ssl;
  CertAndKey ck = ServerCertificate(which);
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  check(SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) == 1, "min TLS version");
  // The chain holds just the server certificate, without its CA, so a client has to know the CA
  // already.
  ctx->use_certificate_chain(boost::asio::buffer(ck.CertPem));
  // Loaded after the certificate, so OpenSSL can reject a key that does not match it. Both are
  // parsed here, and ck may go afterwards.
  ctx->use_private_key(boost::asio::buffer(ck.KeyPem), ssl::context::pem);
  return ctx;
}

}  // namespace bridge::testsupport
