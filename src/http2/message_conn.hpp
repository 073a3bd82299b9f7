#pragma once
// The connection that carries control messages inside HTTP/2 exchanges on an upgraded
// control connection. Each Write is one chunk; each chunk reaches exactly one Read on the
// other side. The side that answers ("http2-client", the bridge client) serves each poll with
// ServeClient; the side that polls ("http2-server") sends a PUT exchange every 50 ms (its
// part lives in polling/, with the client connections it sends on).
// Both clocks are settings, so a test can run them fast and count their ticks.
//
// Lives on one executor (the HTTP/2 connection's); call it only from coroutines running
// there. The lists are only touched between suspension points, so Write and Read never wait
// for an exchange; exchanges themselves are serialised by an async lock. Owned through
// std::shared_ptr.

#include "conn/conn.hpp"
#include "http2/batch.hpp"
#include "http2/client.hpp"
#include "http2/server.hpp"
#include "log/logger.hpp"
#include "util/async_mutex.hpp"
#include "util/signal.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::conn {
struct TlsConfig;
}

namespace bridge::http2 {

// The two clocks of a message connection: how long a Read waits before looking at an empty
// list again, and the pause between the end of one exchange and the next.
struct Http2ConnTimings {
  std::chrono::milliseconds ReadPoll{50};
  std::chrono::milliseconds PollInterval{50};
};

class ConnectionPool;
class Http2Transport;

class Http2Conn final : public conn::Conn {
 public:
  // An unset connection; InitClientConnection or InitServerConnection sets it up.
  explicit Http2Conn(boost::asio::any_io_executor ex, Http2ConnTimings timings = {});
  ~Http2Conn() override;

  // Answering role: type "http2-client" and its connection logger. Nothing is started; route
  // every poll (a request without the tunnel header) to ServeClient.
  void InitClientConnection();
  // Answers one poll: takes the peer's batch, hands out the front of the write list. A poll
  // that fails closes this connection and resets its stream. Still answers once closed.
  boost::asio::awaitable<void> ServeClient(std::shared_ptr<Http2ResponseWriter> w,
                                           std::shared_ptr<Http2Request> r);

  // Polling role: type "http2-server", exchanges sent with httpClient to "https://" +
  // connectionId over tcpConn (registered in pool when it has no entry). Starts LoopServer.
  // The fields do not reach the logger.
  util::Error InitServerConnection(std::shared_ptr<Http2Transport> httpClient,
                                   std::shared_ptr<ConnectionPool> pool, std::shared_ptr<conn::Conn> tcpConn,
                                   std::string connectionId, const log::Fields& fields);
  // One exchange; a failure closes the connection.
  boost::asio::awaitable<util::Error> TickServer();
  // Exchanges every PollInterval (50 ms) after the previous one ended, until closed or an exchange fails.
  boost::asio::awaitable<util::Error> LoopServer();

  // Stream.
  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;
  util::Error Close() override;
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  util::Error SetDeadline(conn::Deadline) override { return {}; }
  util::Error SetReadDeadline(conn::Deadline) override { return {}; }
  util::Error SetWriteDeadline(conn::Deadline) override { return {}; }
  boost::asio::any_io_executor GetExecutor() const override { return ex_; }

  // Conn.
  void AddWithTags(const conn::Tags& tags) override;
  util::Error CloseRead() override { return Close(); }
  // Later Writes fail; chunks already queued are still sent and Read goes on, so the peer's
  // answers keep arriving.
  util::Error CloseWrite() override;
  metrics::Interval GetInverval() const override { return interval_; }
  std::shared_ptr<log::BridgeLogger> GetLogger() const override { return logger_; }
  std::int64_t GetPipeStartTime() const override { return startPipe_; }
  std::shared_ptr<conn::Stream> GetRawConnection() override { return nullptr; }
  boost::asio::ip::tcp::socket* GetRawTCPConnection() override { return nullptr; }
  std::shared_ptr<conn::Reader> GetReaderToPipe() override { return shared_from_this(); }
  std::int64_t GetReceivedByBridgeTime() const override { return receivedByBridge_; }
  std::string GetType() const override { return typ_; }
  std::shared_ptr<conn::Writer> GetWriterToPipe() override { return shared_from_this(); }
  std::string Id() const override;
  util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(boost::asio::mutable_buffer) override {
    return -1;
  }
  boost::asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int n) override;
  void SetInterval(metrics::Interval interval) override { interval_ = interval; }
  void SetPipeStartTime(std::int64_t t) override { startPipe_ = t; }
  void SetReceivedByBridgeTime(std::int64_t t) override { receivedByBridge_ = t; }
  void SetType(std::string typ) override { typ_ = std::move(typ); }

  // There is no TLS of its own to start.
  util::Error StartTLS(const conn::TlsConfig&) { return {}; }

  bool IsClosed() const { return isClosed_.load(); }
  // Chunks waiting to be read, and waiting to be sent.
  std::size_t ReadQueued() const { return readBuffer_.size(); }
  std::size_t WriteQueued() const { return writeBuffer_.size(); }
  // Counts of what the connection's clocks drove, for tests that must know some time passed
  // without a chunk, or that a poll came and went: bounded read waits that ended with nothing
  // to read, and exchanges completed (polls answered, or polls sent and answered).
  std::uint64_t EmptyReadPolls() const { return emptyReadPolls_; }
  std::uint64_t Exchanges() const { return exchanges_; }

 private:
  void setClosed();
  void wakeReaders();

  boost::asio::any_io_executor ex_;
  Http2ConnTimings timings_;
  std::shared_ptr<log::BridgeLogger> logger_;
  std::string id_;
  std::string typ_;
  ChunkList readBuffer_;
  ChunkList writeBuffer_;
  util::AsyncMutex bufferMutex_;  // held across a whole exchange
  std::shared_ptr<Http2Transport> httpClient_;
  std::shared_ptr<ConnectionPool> connPool_;
  std::shared_ptr<conn::Conn> tcpConn_;
  std::string connectionId_;
  std::atomic<bool> isClosed_{false};
  bool writeClosed_ = false;
  metrics::Interval interval_;
  std::int64_t receivedByBridge_ = 0;
  std::int64_t startPipe_ = 0;
  // The client connection of the last exchange: once it has ended no poll can follow.
  std::weak_ptr<Http2Client> servedBy_;
  bool hadClient_ = false;
  util::Signal readable_;  // a chunk arrived or the connection closed
  std::uint64_t emptyReadPolls_ = 0;
  std::uint64_t exchanges_ = 0;
};

// No peer of ours sends more than one oversized frame per message body (a frame is at most
// half a MiB, Base64 makes it 4/3 of that); far larger bodies are refused rather than buffered.
inline constexpr std::size_t kMaxMessageBody = 16 << 20;
// A poll's or an exchange's body read to its end; one above kMaxMessageBody is refused.
boost::asio::awaitable<util::Result<std::string>> ReadMessageBody(Http2BodyReader& body);

// The request header that marks a tunnel request on an upgraded control connection; its
// value must be exactly "true".
inline constexpr std::string_view kTunnelRequestHeader = "X-REQUEST-CONNECTION-HEADER";

// Whether a request on an upgraded control connection is a tunnel: kTunnelRequestHeader
// exactly "true". Every other request is a poll of the message connection.
bool IsTunnelRequest(const Http2Request& r);

// Routes the requests of an upgraded control connection: a tunnel request to tunnel, every
// other request (a poll) to http2Conn's ServeClient. The client's own routing is the tunnels'
// router (tunnel/router.cpp); this one serves the loopback bridge server's tests and the fuzz
// target, which have no tunnels.
Http2Handler ControlRequestRouter(std::shared_ptr<Http2Conn> http2Conn, Http2Handler tunnel);

// Serves HTTP/2 on the upgraded control connection's stream, every request to handler, until
// that service ends. Then closes http2Conn, so a read waiting on it fails instead of waiting
// for a poll that can no longer come. readPastUpgrade as for Http2Server::Run. Returns Run's
// result.
boost::asio::awaitable<util::Error> ServeMessageConnection(
    std::shared_ptr<conn::Stream> stream, std::shared_ptr<Http2Conn> http2Conn, Http2ServerSettings settings,
    Http2Handler handler, std::span<const std::uint8_t> readPastUpgrade = {});

}  // namespace bridge::http2
