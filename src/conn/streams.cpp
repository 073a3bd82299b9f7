#include "conn/streams.hpp"

#include "conn/data_plane.hpp"
#include "util/raw_bytes.hpp"
#include "util/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <tuple>
#include <utility>

namespace bridge::conn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

util::Error closedError() {
  return util::Error{asio::error::operation_aborted, "use of closed network connection"};
}
util::Error timeoutError() { return util::Error{asio::error::timed_out, "i/o timeout"}; }

// What the deadline timer of one direction shares with the operation it may have to cut.
// Kept in a shared_ptr so a timer completion queued before the stream died touches no
// freed memory.
struct DeadlineState {
  Deadline at{};
  std::uint64_t generation = 0;
  asio::cancellation_signal* active = nullptr;
};

}  // namespace

// One direction's deadline: a timer armed at the deadline that cuts the operation in flight.
class DirectionDeadline {
 public:
  explicit DirectionDeadline(const asio::any_io_executor& ex)
      : timer_(ex), state_(std::make_shared<DeadlineState>()) {}
  ~DirectionDeadline() { Stop(); }

  void Set(Deadline t) {
    Stop();
    state_->at = t;
    if (t == Deadline{}) return;
    timer_.expires_at(t);
    timer_.async_wait([s = state_, g = state_->generation](error_code ec) {
      if (ec || g != s->generation) return;  // moved, cleared or closed meanwhile
      if (s->active) s->active->emit(asio::cancellation_type::terminal);
    });
  }
  bool Expired() const { return state_->at != Deadline{} && std::chrono::system_clock::now() >= state_->at; }
  void Stop() {
    ++state_->generation;
    timer_.cancel();
  }
  DeadlineState& State() { return *state_; }

 private:
  asio::system_timer timer_;
  std::shared_ptr<DeadlineState> state_;
};

struct TcpStream::Impl {
  explicit Impl(tcp::socket s)
      : socket(std::move(s)), read(socket.get_executor()), write(socket.get_executor()) {}

  // Runs op (given a completion token) so that this direction's deadline and the calling
  // coroutine's own cancellation both cut it.
  template <class R, class Op>
  asio::awaitable<R> run(DirectionDeadline& d, Op op) {
    asio::cancellation_signal sig;
    auto cs = co_await asio::this_coro::cancellation_state;
    auto outer = cs.slot();
    if (outer.is_connected()) outer.assign([&sig](asio::cancellation_type t) { sig.emit(t); });
    struct Reset {
      DeadlineState& state;
      asio::cancellation_slot outer;
      ~Reset() {
        state.active = nullptr;
        if (outer.is_connected()) outer.clear();
      }
    } reset{d.State(), outer};
    d.State().active = &sig;
    co_return co_await op(asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
  }

  util::Error classify(const error_code& ec, const DirectionDeadline& d) const {
    if (closed) return closedError();
    if (ec == asio::error::operation_aborted && d.Expired()) return timeoutError();
    return util::Error{ec};
  }

  // Checked before an operation starts: a closed stream or a passed deadline fails at once.
  util::Error precheck(const DirectionDeadline& d) const {
    if (closed) return closedError();
    if (d.Expired()) return timeoutError();
    return {};
  }

  tcp::socket socket;
  DirectionDeadline read;
  DirectionDeadline write;
  bool closed = false;
  bool readShut = false;  // CloseRead succeeded
  error_code waitError;   // how the last WaitReadable failed, for the Read after it
};

TcpStream::TcpStream(tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
TcpStream::~TcpStream() { Close(); }

asio::awaitable<util::Result<std::size_t>> TcpStream::Read(asio::mutable_buffer buf) {
  Impl& s = *impl_;
  if (auto err = s.precheck(s.read)) co_return err;
  if (auto waited = std::exchange(s.waitError, {})) co_return s.classify(waited, s.read);
  auto [ec, n] = co_await s.run<std::tuple<error_code, std::size_t>>(
      s.read, [&](auto token) { return s.socket.async_read_some(buf, token); });
  if (n > 0) co_return n;  // an error that came with data shows on the next read
  // After CloseRead Linux reads end of stream while Windows fails them (WSAESHUTDOWN): our
  // own closed reading side is an end of stream on both.
  if (ec == asio::error::shut_down && s.readShut) co_return util::Error{asio::error::eof};
  if (ec) co_return s.classify(ec, s.read);
  co_return n;
}

asio::awaitable<void> TcpStream::WaitReadable() {
  Impl& s = *impl_;
  if (s.precheck(s.read)) co_return;  // the Read that follows reports it
  auto [ec] = co_await s.run<std::tuple<error_code>>(
      s.read, [&](auto token) { return s.socket.async_wait(tcp::socket::wait_read, token); });
  // On Windows the wait is a zero-byte receive, and a reset it ends with can be the socket's
  // only report of it (under wine the next receive reads an orderly end of stream): the Read
  // that follows hands it on. A cut wait (deadline, cancellation) is that Read's to tell.
  if (ec && ec != asio::error::operation_aborted) s.waitError = ec;
}

asio::awaitable<util::Result<std::size_t>> TcpStream::Write(asio::const_buffer buf) {
  Impl& s = *impl_;
  if (auto err = s.precheck(s.write)) co_return err;
  auto [ec, n] = co_await s.run<std::tuple<error_code, std::size_t>>(
      s.write, [&](auto token) { return asio::async_write(s.socket, buf, token); });
  if (ec) co_return s.classify(ec, s.write);
  co_return n;
}

util::Error TcpStream::Close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->read.Stop();
  impl_->write.Stop();
  error_code ignored;
  impl_->socket.close(ignored);  // completes blocked operations with operation_aborted
  return {};
}

util::Error TcpStream::CloseRead() {
  if (impl_->closed) return closedError();
  error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_receive, ec);
  if (!ec) impl_->readShut = true;
  return ec ? util::Error{ec} : util::Error{};
}

util::Error TcpStream::CloseWrite() {
  if (impl_->closed) return closedError();
  error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  return ec ? util::Error{ec} : util::Error{};
}

bool TcpStream::IsClosed() const { return impl_->closed; }
tcp::socket& TcpStream::Socket() { return impl_->socket; }

std::string TcpStream::LocalAddr() const {
  error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

std::string TcpStream::RemoteAddr() const {
  error_code ec;
  auto ep = impl_->socket.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

util::Error TcpStream::SetDeadline(Deadline t) {
  if (auto err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

util::Error TcpStream::SetReadDeadline(Deadline t) {
  if (impl_->closed) return closedError();
  impl_->read.Set(t);
  return {};
}

util::Error TcpStream::SetWriteDeadline(Deadline t) {
  if (impl_->closed) return closedError();
  impl_->write.Set(t);
  return {};
}

asio::any_io_executor TcpStream::GetExecutor() const { return impl_->socket.get_executor(); }

// TLS on memory buffers instead of Asio's ssl::stream, which moves at most one record
// (16 KiB) per system call each way: here a write encrypts the whole buffer into as many
// records as it takes and sends them with one call, and a read takes whatever the socket
// holds and decrypts as many records as the caller's buffer fits. OpenSSL and the socket
// meet only through two memory BIOs, which works the same on every platform.
struct TlsStream::Impl {
  Impl(std::shared_ptr<TcpStream> t, const TlsConfig& config, std::string name)
      : tcp(std::move(t)),
        context(config.Context),
        ssl(SSL_new(context->native_handle()), SSL_free),
        handshakeDone(tcp->Socket().get_executor()),
        flushed(tcp->Socket().get_executor()),
        serverName(std::move(name)) {
    if (!ssl) return;
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
      BIO_free(rbio);
      BIO_free(wbio);
      ssl.reset();
      return;
    }
    BIO_set_mem_eof_return(rbio, -1);  // an empty input means "more to come", not the end
    SSL_set_bio(ssl.get(), rbio, wbio);
    in = rbio;
    out = wbio;
    // An idle connection gives its record buffers back.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_connect_state(ssl.get());
  }

  enum class Handshake { NotStarted, Running, Done };

  util::Error prepare() {
    if (!ssl) return util::Error{"tls: out of memory"};
    if (serverName.empty()) return util::Error{"tls: no server name to verify the certificate against"};
    SSL* s = ssl.get();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    error_code ec;
    asio::ip::make_address(serverName, ec);
    if (!ec) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
        return util::Error{"tls: cannot verify against " + serverName};
      }
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(s, serverName.c_str()) != 1 || SSL_set_tlsext_host_name(s, serverName.c_str()) != 1) {
        return util::Error{"tls: cannot verify against " + serverName};
      }
    }
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    return {};
  }

  // The code OpenSSL's failure of an operation stands for, as Asio's TLS stream reports it.
  error_code sslFailure(int rc) {
    const int why = SSL_get_error(ssl.get(), rc);
    const unsigned long queued = ERR_get_error();
    if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    if (why == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }

  // The socket ended: an orderly end only after the peer's close_notify.
  error_code endOfInput() {
    if ((SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }

  // Reads what the socket holds into the engine's input.
  asio::awaitable<error_code> fill(DirectionDeadline& d) {
    TcpStream::Impl& t = tcp->impl();
    if (netIn.empty()) netIn.resize(data_plane::kTlsSocketRead);
    auto [ec, n] = co_await t.run<std::tuple<error_code, std::size_t>>(
        d, [&](auto token) { return t.socket.async_read_some(asio::buffer(netIn), token); });
    if (n > 0) {
      BIO_write(in, netIn.data(), static_cast<int>(n));
      co_return error_code{};
    }
    if (ec == asio::error::eof) co_return endOfInput();
    co_return ec ? ec : error_code(asio::error::eof);
  }

  // Sends everything the engine has produced. One flush runs at a time; a caller that comes
  // while another runs waits for it, as that one sends the newcomer's bytes too.
  asio::awaitable<error_code> flush(DirectionDeadline& d) {
    TcpStream::Impl& t = tcp->impl();
    while (flushing) co_await flushed.Wait();
    if (flushError) co_return flushError;
    flushing = true;
    struct Done {
      Impl& s;
      ~Done() {
        s.flushing = false;
        s.flushed.Wake();
      }
    } done{*this};
    while (BIO_ctrl_pending(out) > 0) {
      netOut.resize(BIO_ctrl_pending(out));
      const int got = BIO_read(out, netOut.data(), static_cast<int>(netOut.size()));
      if (got <= 0) break;
      auto [ec, n] = co_await t.run<std::tuple<error_code, std::size_t>>(d, [&](auto token) {
        return asio::async_write(t.socket, asio::buffer(netOut.data(), static_cast<std::size_t>(got)), token);
      });
      if (ec) {
        flushError = ec;
        co_return ec;
      }
    }
    if (netOut.capacity() > data_plane::kTlsKeepOutput) util::RawBytes().swap(netOut);
    co_return error_code{};
  }

  // The first Read or Write runs the handshake; one that comes while it runs waits for it.
  asio::awaitable<util::Error> ensureHandshake(DirectionDeadline& d) {
    while (state == Handshake::Running) {
      co_await handshakeDone.Wait();
    }
    if (state == Handshake::Done) co_return handshakeError;
    state = Handshake::Running;
    TcpStream::Impl& t = tcp->impl();
    handshakeError = prepare();
    if (!handshakeError) handshakeError = t.precheck(d);
    while (!handshakeError) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl.get());
      const error_code failed = rc == 1 ? error_code{} : sslFailure(rc);
      const bool wantRead = rc != 1 && SSL_get_error(ssl.get(), rc) == SSL_ERROR_WANT_READ;
      // Whatever the engine produced goes out first, an alert after a failure included.
      auto sent = co_await flush(d);
      if (rc == 1) {
        if (sent) handshakeError = describe(sent, t, d);
        break;
      }
      if (!wantRead) {
        handshakeError = describe(failed, t, d);
        break;
      }
      if (sent) {
        handshakeError = describe(sent, t, d);
        break;
      }
      auto got = co_await fill(d);
      if (got) handshakeError = describe(got, t, d);
    }
    state = Handshake::Done;
    handshakeDone.Fire();
    co_return handshakeError;
  }

  util::Error describe(const error_code& ec, const TcpStream::Impl& t, const DirectionDeadline& d) {
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK && !t.closed) {
      return util::Error{
          ec, std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify)};
    }
    return t.classify(ec, d);
  }

  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) {
    TcpStream::Impl& t = tcp->impl();
    auto* p = static_cast<std::uint8_t*>(buf.data());
    std::size_t got = 0;
    for (;;) {
      if (got == buf.size()) co_return got;
      ERR_clear_error();
      std::size_t n = 0;
      const int rc = SSL_read_ex(ssl.get(), p + got, buf.size() - got, &n);
      if (rc == 1) {
        got += n;
        continue;  // more records may be decrypted from what was read already
      }
      const int why = SSL_get_error(ssl.get(), rc);
      // Reading may have produced records of its own (an alert, a key update answer).
      if (BIO_ctrl_pending(out) > 0 && !flushing) {
        auto sent = co_await flush(t.write);
        if (sent && got == 0) co_return t.classify(sent, t.read);
      }
      if (got > 0) co_return got;  // what is there now; the next read waits for more
      if (why != SSL_ERROR_WANT_READ) co_return t.classify(sslFailure(rc), t.read);
      if (auto err = t.precheck(t.read)) co_return err;
      auto filled = co_await fill(t.read);
      if (filled) co_return t.classify(filled, t.read);
    }
  }

  asio::awaitable<util::Result<std::size_t>> write(asio::const_buffer buf) {
    TcpStream::Impl& t = tcp->impl();
    if (flushError) co_return t.classify(flushError, t.write);
    ERR_clear_error();
    std::size_t n = 0;
    // The output BIO grows as needed, so the whole buffer is taken in one call.
    if (buf.size() > 0) {
      const int rc = SSL_write_ex(ssl.get(), buf.data(), buf.size(), &n);
      if (rc != 1) co_return t.classify(sslFailure(rc), t.write);
    }
    auto sent = co_await flush(t.write);
    if (sent) co_return t.classify(sent, t.write);
    co_return n;
  }

  std::shared_ptr<TcpStream> tcp;
  std::shared_ptr<ssl::context> context;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  util::RawBytes netIn, netOut;
  bool flushing = false;
  error_code flushError;
  Handshake state = Handshake::NotStarted;
  util::Error handshakeError;
  util::Signal handshakeDone;
  util::Signal flushed;
  std::string serverName;
};

namespace {
std::shared_ptr<ssl::context> contextOrEmpty(const TlsConfig& config) {
  // A config without a context still gives a stream, whose handshake then fails.
  return config.Context ? config.Context : std::make_shared<ssl::context>(ssl::context::tls_client);
}
}  // namespace

TlsStream::TlsStream(std::shared_ptr<TcpStream> tcp, const TlsConfig& config, std::string serverName)
    : impl_(std::make_unique<Impl>(std::move(tcp), TlsConfig{config.ServerName, contextOrEmpty(config)},
                                   std::move(serverName))) {
  if (!config.Context) {
    impl_->state = Impl::Handshake::Done;
    impl_->handshakeError = util::Error{"tls: no TLS context"};
  }
}

TlsStream::~TlsStream() = default;

asio::awaitable<util::Result<std::size_t>> TlsStream::Read(asio::mutable_buffer buf) {
  Impl& s = *impl_;
  TcpStream::Impl& t = s.tcp->impl();
  if (auto err = t.precheck(t.read)) co_return err;
  if (auto err = co_await s.ensureHandshake(t.read)) co_return err;
  if (auto err = t.precheck(t.read)) co_return err;
  co_return co_await s.read(buf);
}

asio::awaitable<util::Result<std::size_t>> TlsStream::Write(asio::const_buffer buf) {
  Impl& s = *impl_;
  TcpStream::Impl& t = s.tcp->impl();
  if (auto err = t.precheck(t.write)) co_return err;
  if (auto err = co_await s.ensureHandshake(t.write)) co_return err;
  if (auto err = t.precheck(t.write)) co_return err;
  co_return co_await s.write(buf);
}

asio::awaitable<util::Error> TlsStream::Handshake() {
  TcpStream::Impl& t = impl_->tcp->impl();
  if (impl_->state != Impl::Handshake::Done) {
    if (auto err = t.precheck(t.write)) co_return err;
  }
  co_return co_await impl_->ensureHandshake(t.write);
}

const SSL* TlsStream::NativeHandle() const { return impl_->ssl.get(); }

// No close_notify: Close must not wait, and the peer learns of the end from the TCP close.
util::Error TlsStream::Close() { return impl_->tcp->Close(); }
std::string TlsStream::LocalAddr() const { return impl_->tcp->LocalAddr(); }
std::string TlsStream::RemoteAddr() const { return impl_->tcp->RemoteAddr(); }
util::Error TlsStream::SetDeadline(Deadline t) { return impl_->tcp->SetDeadline(t); }
util::Error TlsStream::SetReadDeadline(Deadline t) { return impl_->tcp->SetReadDeadline(t); }
util::Error TlsStream::SetWriteDeadline(Deadline t) { return impl_->tcp->SetWriteDeadline(t); }
asio::any_io_executor TlsStream::GetExecutor() const { return impl_->tcp->GetExecutor(); }

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace bridge::conn
