#include "conn/streams.hpp"

#include "util/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <tuple>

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
};

TcpStream::TcpStream(tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
TcpStream::~TcpStream() { Close(); }

asio::awaitable<util::Result<std::size_t>> TcpStream::Read(asio::mutable_buffer buf) {
  Impl& s = *impl_;
  if (auto err = s.precheck(s.read)) co_return err;
  auto [ec, n] = co_await s.run<std::tuple<error_code, std::size_t>>(
      s.read, [&](auto token) { return s.socket.async_read_some(buf, token); });
  if (n > 0) co_return n;  // an error that came with data shows on the next read
  if (ec) co_return s.classify(ec, s.read);
  co_return n;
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

struct TlsStream::Impl {
  Impl(std::shared_ptr<TcpStream> t, const TlsConfig& config, std::string name)
      : tcp(std::move(t)),
        context(config.Context),
        stream(tcp->Socket(), *context),
        handshakeDone(tcp->Socket().get_executor()),
        serverName(std::move(name)) {}

  enum class Handshake { NotStarted, Running, Done };

  util::Error prepare() {
    if (serverName.empty()) return util::Error{"tls: no server name to verify the certificate against"};
    SSL* s = stream.native_handle();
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
    stream.set_verify_mode(ssl::verify_peer);
    return {};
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
    if (!handshakeError) {
      auto [ec] = co_await t.run<std::tuple<error_code>>(
          d, [&](auto token) { return stream.async_handshake(ssl::stream_base::client, token); });
      if (ec) handshakeError = describe(ec, t, d);
    }
    state = Handshake::Done;
    handshakeDone.Fire();
    co_return handshakeError;
  }

  util::Error describe(const error_code& ec, const TcpStream::Impl& t, const DirectionDeadline& d) {
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK && !t.closed) {
      return util::Error{
          ec, std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify)};
    }
    return t.classify(ec, d);
  }

  std::shared_ptr<TcpStream> tcp;
  std::shared_ptr<ssl::context> context;
  ssl::stream<tcp::socket&> stream;
  Handshake state = Handshake::NotStarted;
  util::Error handshakeError;
  util::Signal handshakeDone;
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
  auto [ec, n] = co_await t.run<std::tuple<error_code, std::size_t>>(
      t.read, [&](auto token) { return s.stream.async_read_some(buf, token); });
  if (n > 0) co_return n;
  if (ec) co_return t.classify(ec, t.read);
  co_return n;
}

asio::awaitable<util::Result<std::size_t>> TlsStream::Write(asio::const_buffer buf) {
  Impl& s = *impl_;
  TcpStream::Impl& t = s.tcp->impl();
  if (auto err = t.precheck(t.write)) co_return err;
  if (auto err = co_await s.ensureHandshake(t.write)) co_return err;
  if (auto err = t.precheck(t.write)) co_return err;
  auto [ec, n] = co_await t.run<std::tuple<error_code, std::size_t>>(
      t.write, [&](auto token) { return asio::async_write(s.stream, buf, token); });
  if (ec) co_return t.classify(ec, t.write);
  co_return n;
}

asio::awaitable<util::Error> TlsStream::Handshake() {
  TcpStream::Impl& t = impl_->tcp->impl();
  if (impl_->state != Impl::Handshake::Done) {
    if (auto err = t.precheck(t.write)) co_return err;
  }
  co_return co_await impl_->ensureHandshake(t.write);
}

const SSL* TlsStream::NativeHandle() const { return impl_->stream.native_handle(); }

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
