#include "log/datadog.hpp"

#include "log/writers.hpp"
#include "util/gofmt.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace bridge::log {

namespace detail {

// A blocking TLS client connection over a socket of our own. The socket is driven through a
// small BIO that sends with MSG_NOSIGNAL: a broken intake must not raise SIGPIPE.
class TlsConnection {
 public:
  TlsConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  ~TlsConnection() { Close(); }

  static util::Result<std::unique_ptr<TlsConnection>> Dial(const std::shared_ptr<SSL_CTX>& ctx,
                                                           const std::string& address);
  util::Result<std::size_t> Write(std::string_view data);
  // Sends close_notify without waiting for the peer's, then closes the socket.
  void Close();

  int LastErrno() const { return lastErrno_; }
  void SetLastErrno(int e) { lastErrno_ = e; }
  int Fd() const { return fd_; }
  std::shared_ptr<SSL_CTX> Context() const { return ctx_; }

 private:
  int fd_;
  SSL* ssl_;
  std::shared_ptr<SSL_CTX> ctx_;
  int lastErrno_ = 0;
};

}  // namespace detail

namespace {

using detail::TlsConnection;

TlsConnection* bioConnection(BIO* bio) { return static_cast<TlsConnection*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsConnection* c = bioConnection(bio);
  for (;;) {
    const ssize_t n = ::send(c->Fd(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) {
      c->SetLastErrno(errno);
      return -1;
    }
  }
}

int bioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsConnection* c = bioConnection(bio);
  for (;;) {
    const ssize_t n = ::recv(c->Fd(), data, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) {
      c->SetLastErrno(errno);
      return -1;
    }
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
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

std::string errnoText(int e) { return e == 0 ? std::string("connection closed") : std::strerror(e); }

std::string sslErrorText() {
  std::string text;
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

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

util::Result<int> dialTcp(const std::string& address, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list); rc != 0) {
    return util::Error("dial tcp: lookup " + address + ": " + gai_strerror(rc));
  }
  int lastErr = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      freeaddrinfo(list);
      return fd;
    }
    lastErr = errno;
    ::close(fd);
  }
  freeaddrinfo(list);
  return util::Error("dial tcp " + address + ": connect: " + errnoText(lastErr));
}

// The peer has closed or reset the connection: a write would only be swallowed by the kernel.
bool peerGone(int fd) {
  pollfd p{fd, POLLIN, 0};
#ifdef POLLRDHUP
  p.events |= POLLRDHUP;
  constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;
#else
  constexpr short kGone = POLLHUP | POLLERR;
#endif
  return ::poll(&p, 1, 0) > 0 && (p.revents & kGone) != 0;
}

util::Result<std::shared_ptr<SSL_CTX>> newClientContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return util::Error("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return util::Error("tls: " + sslErrorText());
  return ctx;
}

}  // namespace

namespace detail {

util::Result<std::unique_ptr<TlsConnection>> TlsConnection::Dial(const std::shared_ptr<SSL_CTX>& ctx,
                                                                 const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  if (hp->host.empty()) return util::Error("tls: either ServerName or InsecureSkipVerify must be specified");
  auto fd = dialTcp(address, *hp);
  if (!fd) return fd.error();

  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) {
    ::close(*fd);
    return util::Error("tls: " + sslErrorText());
  }
  auto conn = std::make_unique<TlsConnection>(*fd, ssl);
  conn->ctx_ = ctx;
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return util::Error("tls: " + sslErrorText());
  BIO_set_data(bio, conn.get());
  SSL_set_bio(ssl, bio, bio);

  if (isIpAddress(hp->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hp->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, hp->host.c_str());
    SSL_set1_host(ssl, hp->host.c_str());
  }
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
                        " failed: " + (text.empty() ? errnoText(conn->LastErrno()) : text));
    }
    ::close(conn->fd_);  // no close_notify on a failed handshake
    conn->fd_ = -1;
    return err;
  }
  return conn;
}

util::Result<std::size_t> TlsConnection::Write(std::string_view data) {
  if (fd_ < 0) return util::Error("use of closed network connection");
  if (peerGone(fd_)) return util::Error("write: connection closed by peer");
  ERR_clear_error();
  lastErrno_ = 0;
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
    std::string text = sslErrorText();
    return util::Error("write: " + (text.empty() ? errnoText(lastErrno_) : text));
  }
  return written;
}

void TlsConnection::Close() {
  if (ssl_ != nullptr) {
    if (fd_ >= 0) SSL_shutdown(ssl_);
    SSL_free(ssl_);  // frees the BIO too
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ERR_clear_error();
}

}  // namespace detail

DatadogWriter::DatadogWriter(DatadogOptions options, std::unique_ptr<detail::TlsConnection> connection)
    : options_(std::move(options)), connection_(std::move(connection)) {}

DatadogWriter::~DatadogWriter() = default;

util::Result<std::size_t> DatadogWriter::WriteRecord(std::string_view record) {
  std::string line;
  line.reserve(options_.ApiKey.size() + 1 + record.size());
  line += options_.ApiKey;
  line += ' ';
  line += record;

  std::lock_guard lock(mutex_);
  auto result = connection_->Write(line);
  if (result) return result;
  // The kept connection stays: a later record tries it first again.
  if (auto fresh = detail::TlsConnection::Dial(connection_->Context(), options_.Address)) {
    result = (*fresh)->Write(line);
    (*fresh)->Close();
  }
  if (!result) (void)WriteFd(STDOUT_FILENO, util::Sprintf("Error writing to datadog : %t", result.error()));
  return result;
}

void DatadogWriter::Write(std::string_view record) {
  if (auto result = WriteRecord(record); !result) ReportWriteFailure(result.error());
}

util::Result<std::shared_ptr<DatadogWriter>> DatadogLogWriter(const DatadogOptions& options) {
  auto ctx = newClientContext();
  if (!ctx) return ctx.error();
  auto conn = detail::TlsConnection::Dial(*ctx, options.Address);
  if (!conn) return conn.error();
  return std::make_shared<DatadogWriter>(options, std::move(*conn));
}

}  // namespace bridge::log
