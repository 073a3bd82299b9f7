/*
 * Sends log records to an intake over a blocking TLS connection. DatadogLogWriter builds one
 * client context and dials the first connection; WriteRecord frames a record, writes it on that
 * connection under a mutex and, if this fails, dials once more with the same context. OpenSSL
 * reaches the socket through a custom BIO whose callbacks leave system errors in the connection,
 * so error texts come from OpenSSL's queue first and from that saved error second.
 */
#include "log/datadog.hpp"

#include "log/writers.hpp"
#include "platform/file.hpp"
#include "platform/socket.hpp"
#include "platform/trust.hpp"
#include "util/format.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace bridge::log {

namespace detail {

// A blocking TLS client connection over a socket of our own. The socket is driven through a
// small BIO over the platform's sends, which never raise SIGPIPE on a broken intake.
class TlsConnection {
 public:
  TlsConnection(platform::SocketHandle socket, SSL* ssl) : socket_(socket), ssl_(ssl) {}
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  ~TlsConnection() { Close(); }

  static util::Result<std::unique_ptr<TlsConnection>> Dial(const std::shared_ptr<SSL_CTX>& ctx,
                                                           const std::string& address);
  util::Result<std::size_t> Write(std::string_view data);
  // Sends close_notify without waiting for the peer's, then closes the socket.
  void Close();

  std::error_code LastError() const { return lastError_; }
  void SetLastError(std::error_code ec) { lastError_ = ec; }
  platform::SocketHandle Socket() const { return socket_; }
  // Shared so that a retry can dial with the roots already loaded.
  std::shared_ptr<SSL_CTX> Context() const { return ctx_; }

 private:
  platform::SocketHandle socket_;
  SSL* ssl_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::error_code lastError_;
};

}  // namespace detail

namespace {

using detail::TlsConnection;

// The BIO holds a plain pointer set in Dial, so a connection must keep its address while its BIO
// lives; hence no copies, and a unique_ptr to hold it.
TlsConnection* bioConnection(BIO* bio) { return static_cast<TlsConnection*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsConnection* c = bioConnection(bio);
  std::error_code ec;
  const auto n = platform::SendSome(c->Socket(), data, static_cast<std::size_t>(len), ec);
  // OpenSSL sees only the negative result, and with no retry flag set it takes the failure as
  // final. The system's reason is kept aside for the error text.
  if (n < 0) c->SetLastError(ec);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsConnection* c = bioConnection(bio);
  std::error_code ec;
  const auto n = platform::ReceiveSome(c->Socket(), data, static_cast<std::size_t>(len), ec);
  if (n < 0) c->SetLastError(ec);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and needs a positive answer; nothing is buffered
// here, so there is nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Built once, on first use, even with several threads, and never freed, because BIOs keep
  // pointing to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bridge log socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string errorText(std::error_code ec) { return ec ? ec.message() : std::string("connection closed"); }

std::string sslErrorText() {
  std::string text;
  // Takes the entries out of this thread's queue, oldest first, so a later call does not report
  // them again.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

struct HostPort {
  std::string host, port;
};

// A host that contains colons must stand in brackets: [::1]:443 gives ::1 and 443, while ::1:443
// is refused. An empty host passes here and is turned down by Dial.
util::Result<HostPort> splitHostPort(const std::string& address) {
  if (address.empty()) return util::Error("dial tcp: missing address");
  const auto missingPort = [&] { return util::Error("address " + address + ": missing port in address"); };
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return util::Error("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return missingPort();
  if (address.find(':') != colon) return util::Error("address " + address + ": too many colons in address");
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

util::Result<platform::SocketHandle> dialTcp(const std::string& address, const HostPort& hp) {
  platform::TcpDial dial = platform::DialTcpBlocking(hp.host, hp.port);
  if (dial.lookupFailed) return util::Error("dial tcp: lookup " + address + ": " + dial.errorText);
  if (dial.socket == platform::kInvalidSocket) {
    return util::Error("dial tcp " + address + ": connect: " + dial.errorText);
  }
  return dial.socket;
}

util::Result<std::shared_ptr<SSL_CTX>> newClientContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return util::Error("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (auto failed = platform::TrustSystemRoots(ctx.get()); !failed.empty()) return util::Error(failed);
  return ctx;
}

}  // namespace

namespace detail {

util::Result<std::unique_ptr<TlsConnection>> TlsConnection::Dial(const std::shared_ptr<SSL_CTX>& ctx,
                                                                 const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  if (hp->host.empty()) return util::Error("tls: either ServerName or InsecureSkipVerify must be specified");
  auto socket = dialTcp(address, *hp);
  if (!socket) return socket.error();

  SSL* ssl = SSL_new(ctx.get());
  // Nothing owns the socket yet, so it is closed by hand; once conn exists, its destructor does
  // that.
  if (ssl == nullptr) {
    platform::CloseSocket(*socket);
    return util::Error("tls: " + sslErrorText());
  }
  auto conn = std::make_unique<TlsConnection>(*socket, ssl);
  conn->ctx_ = ctx;
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return util::Error("tls: " + sslErrorText());
  BIO_set_data(bio, conn.get());
  // One BIO serves both directions, and the SSL object takes over its single reference.
  SSL_set_bio(ssl, bio, bio);

  // A literal address is checked against the certificate's IP entries and is not sent as a server
  // name, since SNI carries host names only. A name is both sent and checked.
  if (platform::IsIpAddress(hp->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hp->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, hp->host.c_str());
    SSL_set1_host(ssl, hp->host.c_str());
  }
  // The error queue belongs to the thread, so entries left by earlier OpenSSL calls would show up
  // in this connection's error text.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    const long verify = SSL_get_verify_result(ssl);
    util::Error err;
    if (verify != X509_V_OK) {
      err = util::Error(std::string("tls: failed to verify certificate: ") +
                        X509_verify_cert_error_string(verify));
    } else {
      std::string text = sslErrorText();
      err = util::Error("tls: handshake with " + address +
                        " failed: " + (text.empty() ? errorText(conn->LastError()) : text));
    }
    platform::CloseSocket(conn->socket_);  // no close_notify on a failed handshake
    // Lets the destructor, which runs on return, skip SSL_shutdown and a second close and free
    // just the SSL object.
    conn->socket_ = platform::kInvalidSocket;
    return err;
  }
  return conn;
}

util::Result<std::size_t> TlsConnection::Write(std::string_view data) {
  if (socket_ == platform::kInvalidSocket) return util::Error("use of closed network connection");
  // TCP can accept bytes for a peer that has already closed, and the record would vanish without
  // an error. Looking first turns that case into a failure that WriteRecord can retry.
  if (platform::PeerGone(socket_)) return util::Error("write: connection closed by peer");
  ERR_clear_error();
  lastError_.clear();
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
    std::string text = sslErrorText();
    return util::Error("write: " + (text.empty() ? errorText(lastError_) : text));
  }
  return written;
}

// close_notify has to go out while the socket is still open. Both members are cleared, so the
// destructor's call after an explicit Close finds nothing left to release.
void TlsConnection::Close() {
  if (ssl_ != nullptr) {
    if (socket_ != platform::kInvalidSocket) SSL_shutdown(ssl_);
    SSL_free(ssl_);  // frees the BIO too
    ssl_ = nullptr;
  }
  if (socket_ != platform::kInvalidSocket) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
  ERR_clear_error();
}

}  // namespace detail

DatadogWriter::DatadogWriter(DatadogOptions options, std::unique_ptr<detail::TlsConnection> connection)
    : options_(std::move(options)), connection_(std::move(connection)) {}

// Defined here because unique_ptr needs the complete TlsConnection to delete it, and the header
// only declares the type.
DatadogWriter::~DatadogWriter() = default;

util::Result<std::size_t> DatadogWriter::WriteRecord(std::string_view record) {
  // One buffer serves both attempts, so a retry sends the same bytes. The returned count includes
  // the prefix: a key of 3 bytes and a record of 10 give 14.
  std::string line;
  line.reserve(options_.ApiKey.size() + 1 + record.size());
  line += options_.ApiKey;
  line += ' ';
  line += record;

  // Held through the redial and the report as well, so other threads that log wait for all of it.
  std::lock_guard lock(mutex_);
  auto result = connection_->Write(line);
  if (result) return result;
  // The kept connection stays: a later record tries it first again.
  if (auto fresh = detail::TlsConnection::Dial(connection_->Context(), options_.Address)) {
    // Reached only if the dial worked; otherwise result still holds the error of the first write.
    result = (*fresh)->Write(line);
    (*fresh)->Close();
  }
  if (!result)
    (void)WriteOut(platform::StandardOutput(),
                   util::Sprintf("Error writing to datadog : %t", result.error()));
  return result;
}

void DatadogWriter::Write(std::string_view record) {
  if (auto result = WriteRecord(record); !result) ReportWriteFailure(result.error());
}

util::Result<std::shared_ptr<DatadogWriter>> DatadogLogWriter(const DatadogOptions& options) {
  auto ctx = newClientContext();
  if (!ctx) return ctx.error();
  // Dialled now, so a bad address or certificate shows when the writer is made and not at the
  // first record.
  auto conn = detail::TlsConnection::Dial(*ctx, options.Address);
  if (!conn) return conn.error();
  return std::make_shared<DatadogWriter>(options, std::move(*conn));
}

}  // namespace bridge::log
