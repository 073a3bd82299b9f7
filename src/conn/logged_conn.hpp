#pragma once
// An outgoing TCP connection, optionally with a TLS client on it, with an identity and a
// logger of its own. Made by Dial; owned through std::shared_ptr by the coroutine that
// dialled it, shared with the coroutines that read and write it.

#include "conn/conn.hpp"
#include "conn/rbuf.hpp"
#include "conn/tls_config.hpp"
#include "log/logger.hpp"
#include "metrics/interval.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace bridge::conn {

class AtomicFixedSizeRingBuf;
class TcpStream;

class LoggedConn final : public Conn {
 public:
  // Use wrapTCPConn; public for std::make_shared.
  LoggedConn(std::shared_ptr<TcpStream> tcp, std::shared_ptr<log::BridgeLogger> logger, std::string id,
             std::string typ);
  ~LoggedConn() override;

  // Stream: forwarded to the inner stream (the TLS layer once there is one).
  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<void> WaitReadable() override;
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;
  util::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  util::Error SetDeadline(Deadline t) override;
  util::Error SetReadDeadline(Deadline t) override;
  util::Error SetWriteDeadline(Deadline t) override;
  boost::asio::any_io_executor GetExecutor() const override;

  // Conn.
  void AddWithTags(const Tags& tags) override;
  util::Error CloseRead() override;
  // Shuts down the TCP sending direction; over TLS the peer sees the end without a
  // close_notify, as it does for Close.
  util::Error CloseWrite() override;
  metrics::Interval GetInverval() const override;
  std::shared_ptr<log::BridgeLogger> GetLogger() const override;
  std::int64_t GetPipeStartTime() const override;
  std::shared_ptr<Stream> GetRawConnection() override;
  boost::asio::ip::tcp::socket* GetRawTCPConnection() override;
  std::shared_ptr<Reader> GetReaderToPipe() override;
  std::int64_t GetReceivedByBridgeTime() const override;
  std::string GetType() const override;
  std::shared_ptr<Writer> GetWriterToPipe() override;
  std::string Id() const override;
  util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int n) override;
  void SetInterval(metrics::Interval interval) override;
  void SetPipeStartTime(std::int64_t t) override;
  void SetReceivedByBridgeTime(std::int64_t t) override;
  void SetType(std::string typ) override;

  // Layers a TLS client on the TCP connection; the handshake runs on the first Read or
  // Write. The certificate is checked against config.ServerName, or serverName when that is
  // empty. Fails when a TLS layer is already there.
  util::Error StartTLS(const TlsConfig& config, std::string_view serverName = {});

  // For header capture (header_capture.hpp): the ring buffer, null until a capture starts,
  // and the reader GetReaderToPipe hands out from then on.
  std::shared_ptr<AtomicFixedSizeRingBuf> Buffer() const { return buffer_; }
  void SetBuffer(std::shared_ptr<AtomicFixedSizeRingBuf> buffer, std::shared_ptr<Reader> pipeReader);
  // The idle time-out of the next capture's buffer (kRingIdleEndMillis unless set), so a test
  // need not wait out a whole second of silence.
  std::int64_t BufferIdleEndMillis() const { return bufferIdleEndMillis_; }
  void SetBufferIdleEndMillis(std::int64_t millis) { bufferIdleEndMillis_ = millis; }

 private:
  std::shared_ptr<TcpStream> tcp_;
  std::shared_ptr<Stream> conn_;  // the inner stream: tcp_ itself or the TLS layer on it
  std::shared_ptr<log::BridgeLogger> logger_;
  std::string id_;
  std::string typ_;
  std::shared_ptr<AtomicFixedSizeRingBuf> buffer_;
  std::shared_ptr<Reader> bufferReader_;
  std::int64_t bufferIdleEndMillis_ = kRingIdleEndMillis;
  metrics::Interval interval_;
  std::int64_t receivedByBridge_ = 0;
  std::int64_t startPipe_ = 0;
};

// A new connection of type typ on the socket: a fresh random id and a connection logger for
// "typ:id". The fields do not reach the logger. Null when no id can be made (the random
// source failed).
std::shared_ptr<LoggedConn> wrapTCPConn(boost::asio::ip::tcp::socket socket, std::string_view typ,
                                        const log::Fields& fields);
// A stream that is already a LoggedConn comes back unchanged; any other kind is logged as
// "unknown connection type" on the global logger and gives null.
std::shared_ptr<LoggedConn> wrapTCPConn(std::shared_ptr<Stream> stream, std::string_view typ,
                                        const log::Fields& fields);

// A random (version 4) UUID, 36 lower-case characters.
util::Result<std::string> NewConnId();

}  // namespace bridge::conn
