/*
 * Wraps a TCP stream together with an id, a type, a logger and the timings of a connection. Reads,
 * writes, deadlines and addresses go through conn_, which is the TCP stream itself until StartTLS
 * puts a TLS stream on top; half-closes and the raw socket go to tcp_ beneath. SetBuffer can put
 * another reader in place of the connection for piping. The wrapTCPConn overloads build such an
 * object from a socket or find it behind a Stream pointer.
 */
#include "conn/logged_conn.hpp"

#include "conn/header_capture.hpp"
#include "conn/streams.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <exception>

namespace bridge::conn {

namespace asio = boost::asio;

// tcp_ and conn_ begin as the same stream, which is how StartTLS knows that no TLS layer is there
// yet. The parameter is copied into tcp_ and then moved into conn_, so tcp_ must be declared
// before conn_ in the class.
LoggedConn::LoggedConn(std::shared_ptr<TcpStream> tcp, std::shared_ptr<log::BridgeLogger> logger,
                       std::string id, std::string typ)
    : tcp_(tcp),
      conn_(std::move(tcp)),
      logger_(std::move(logger)),
      id_(std::move(id)),
      typ_(std::move(typ)) {}

LoggedConn::~LoggedConn() = default;

asio::awaitable<util::Result<std::size_t>> LoggedConn::Read(asio::mutable_buffer buf) {
  return conn_->Read(buf);
}

asio::awaitable<void> LoggedConn::WaitReadable() { return conn_->WaitReadable(); }
asio::awaitable<util::Result<std::size_t>> LoggedConn::Write(asio::const_buffer buf) {
  return conn_->Write(buf);
}

util::Error LoggedConn::Close() {
  conn_->Close();  // a failed or repeated close changes nothing for the caller
  return {};
}

std::string LoggedConn::LocalAddr() const { return conn_->LocalAddr(); }
std::string LoggedConn::RemoteAddr() const { return conn_->RemoteAddr(); }
util::Error LoggedConn::SetDeadline(Deadline t) { return conn_->SetDeadline(t); }
util::Error LoggedConn::SetReadDeadline(Deadline t) { return conn_->SetReadDeadline(t); }
util::Error LoggedConn::SetWriteDeadline(Deadline t) { return conn_->SetWriteDeadline(t); }
asio::any_io_executor LoggedConn::GetExecutor() const { return conn_->GetExecutor(); }

// Assigns to the logger object itself instead of replacing the pointer, so everyone who got it
// from GetLogger sees the new tags too.
void LoggedConn::AddWithTags(const Tags& tags) {
  for (const auto& [name, value] : tags) *logger_ = logger_->With(name, value);
}

// Both half-closes act on the TCP stream, even when a TLS layer lies above it.
util::Error LoggedConn::CloseRead() { return tcp_->CloseRead(); }
util::Error LoggedConn::CloseWrite() { return tcp_->CloseWrite(); }
metrics::Interval LoggedConn::GetInverval() const { return interval_; }
std::shared_ptr<log::BridgeLogger> LoggedConn::GetLogger() const { return logger_; }
std::int64_t LoggedConn::GetPipeStartTime() const { return startPipe_; }
std::shared_ptr<Stream> LoggedConn::GetRawConnection() { return conn_; }
// A borrowed pointer: tcp_ keeps ownership, so it must not be used after this connection is gone.
asio::ip::tcp::socket* LoggedConn::GetRawTCPConnection() { return &tcp_->Socket(); }

// The reader given to SetBuffer, or the connection itself without one. shared_from_this needs an
// object held by a shared_ptr, as wrapTCPConn makes it.
std::shared_ptr<Reader> LoggedConn::GetReaderToPipe() {
  if (bufferReader_) return bufferReader_;
  return shared_from_this();
}

std::int64_t LoggedConn::GetReceivedByBridgeTime() const { return receivedByBridge_; }
std::string LoggedConn::GetType() const { return typ_; }
std::shared_ptr<Writer> LoggedConn::GetWriterToPipe() { return shared_from_this(); }
// Type "remote" and id "abc" give "remote:abc". The text is built on each call, so it changes
// after SetType.
std::string LoggedConn::Id() const { return util::Sprintf("%s:%s", typ_, id_); }

// The conn:: prefix picks the free function; without it the name would find this member, here and
// in ReadHeadersAndPipeRingBuffer.
util::Result<std::int64_t> LoggedConn::ReadFromRingBufferWithoutAdvance(asio::mutable_buffer buf) {
  return conn::ReadFromRingBufferWithoutAdvance(*this, buf);
}

asio::awaitable<util::Error> LoggedConn::ReadHeadersAndPipeRingBuffer(int n) {
  return conn::ReadHeadersAndPipeRingBuffer(*this, n);
}

void LoggedConn::SetInterval(metrics::Interval interval) { interval_ = std::move(interval); }
void LoggedConn::SetPipeStartTime(std::int64_t t) { startPipe_ = t; }
void LoggedConn::SetReceivedByBridgeTime(std::int64_t t) { receivedByBridge_ = t; }
void LoggedConn::SetType(std::string typ) { typ_ = std::move(typ); }

util::Error LoggedConn::StartTLS(const TlsConfig& config, std::string_view serverName) {
  // TLS on TLS is not something any caller needs; layering always happens on the TCP stream.
  if (conn_ != tcp_) return util::Error{"tls: connection already has a TLS layer"};
  // A name set in the configuration wins over the argument.
  std::string name = config.ServerName.empty() ? std::string(serverName) : config.ServerName;
  // Only conn_ changes. From here on it differs from tcp_, so a second call is refused above.
  conn_ = std::make_shared<TlsStream>(tcp_, config, std::move(name));
  return {};
}

// Replaces both at once; a null pipeReader makes GetReaderToPipe return the connection again.
void LoggedConn::SetBuffer(std::shared_ptr<AtomicFixedSizeRingBuf> buffer,
                           std::shared_ptr<Reader> pipeReader) {
  buffer_ = std::move(buffer);
  bufferReader_ = std::move(pipeReader);
}

// Turns an exception from the generator into an error, so callers need no try block.
util::Result<std::string> NewConnId() {
  try {
    // The generator seeds from the operating system's random source each time.
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return util::Error{std::string("cannot make a connection id: ") + e.what()};
  }
}

// Returns null when no id can be made; the socket is then closed as the parameter goes out of
// scope. The fields are not used.
std::shared_ptr<LoggedConn> wrapTCPConn(asio::ip::tcp::socket socket, std::string_view typ,
                                        const log::Fields&) {
  auto id = NewConnId();
  if (!id) return nullptr;
  // The logger must be made first, as the next statement moves the id away.
  auto logger = std::make_shared<log::BridgeLogger>(log::ConnectionLogger(typ, *id));
  return std::make_shared<LoggedConn>(std::make_shared<TcpStream>(std::move(socket)), std::move(logger),
                                      std::move(*id), std::string(typ));
}

// Does not wrap anything: a stream that already is a LoggedConn comes back as the same object. Any
// other type, or a null pointer, is logged as an error and gives null.
std::shared_ptr<LoggedConn> wrapTCPConn(std::shared_ptr<Stream> stream, std::string_view,
                                        const log::Fields&) {
  if (auto logged = std::dynamic_pointer_cast<LoggedConn>(stream)) return logged;
  log::GlobalLogger().Error("unknown connection type");
  return nullptr;
}

}  // namespace bridge::conn
