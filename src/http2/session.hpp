#pragma once
// Internal to the HTTP/2 glue (server, client, body): one nghttp2 session
// driven over a Stream. Not for use outside those files.
//
// nghttp2 never touches the socket: the reader coroutine feeds it (mem_recv) and the writer
// coroutine drains it (mem_send) in batched writes. Callbacks only record state and leave
// follow-up work (window consumption, handler starts) to the loop that called the library.
// Everything runs on the stream's executor, so nothing here takes a lock.

#include "conn/conn.hpp"
#include "health/stats.hpp"
#include "http2/body.hpp"
#include "http2/chunk_queue.hpp"
#include "http2/client.hpp"
#include "http2/server.hpp"
#include "util/raw_bytes.hpp"
#include "util/signal.hpp"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bridge::http2::detail {

struct StreamState {
  StreamState(std::int32_t id, const boost::asio::any_io_executor& ex, std::shared_ptr<BufferPool> pool)
      : Id(id), In(pool), InWake(ex), Out(pool), OutWake(ex) {}

  std::int32_t Id;

  // Head received: the request on the server, the final response on the client.
  std::string Method, Scheme, Authority, Path;
  int Status = 0;
  Http2Headers Headers;
  bool HeadDone = false;

  // Incoming body.
  ChunkQueue In;
  bool InEnded = false;       // END_STREAM received
  bool InDiscarding = false;  // the reader closed: arriving bytes are dropped and consumed
  util::Signal InWake;

  // Outgoing body.
  ChunkQueue Out;
  Http2Headers OutHeaders;  // server: answer headers sent with the first flush
  int OutStatus = 200;
  bool OutSubmitted = false;  // headers (server) / request (client) handed to the session
  bool OutDeferred = false;   // the data source said "nothing yet"; resume when there is
  bool OutEnd = false;        // Finish was called
  bool OutEndSent = false;    // END_STREAM went out
  bool OutReset = false;
  util::Signal OutWake;

  // Receive window: what it is now (0: the initial one, never grown), and how fast the
  // reader drained the last window's worth.
  std::int32_t Window = 0;
  std::size_t WindowDrained = 0;
  std::chrono::steady_clock::time_point WindowSince{};

  bool HandlerDone = false;  // server: the handler returned
  bool Closed = false;       // the session closed the stream (or the connection ended)
  util::Error CloseError;    // why, when it was not an orderly close
  // The stream died before both of its directions ended; reset: aborted (RST_STREAM with an
  // error, or the connection gone). Called at most once, from inside the session's
  // bookkeeping: it may only record and wake.
  std::function<void(bool reset)> OnBreak;
  bool Broken = false;
  bool BrokenByReset = false;
};

// Shared by the session's files.
util::Error ConnectionClosed();
// A header field for nghttp2, which copies names and values when the frame is submitted.
nghttp2_nv MakeNv(const std::string& name, const std::string& value);
// Our data source: the stream id is all it needs.
nghttp2_data_provider DataProvider();

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { Server, Client };
  using RequestStarter = std::function<void(std::shared_ptr<StreamState>)>;

  Session(Role role, std::shared_ptr<conn::Stream> stream);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the nghttp2 session and queues our SETTINGS. maxConcurrentStreams is announced
  // only by the server; windows of 0 take the settings' defaults.
  util::Error Init(std::uint32_t maxConcurrentStreams, std::int32_t streamWindow = 0,
                   std::int32_t connectionWindow = 0);
  void SetRequestStarter(RequestStarter starter) { starter_ = std::move(starter); }
  boost::asio::awaitable<util::Error> Run(std::span<const std::uint8_t> first);
  void Close();
  void GoAway();
  bool Dead() const { return dead_; }
  boost::asio::any_io_executor Executor() const { return ex_; }

  // Client side.
  util::Result<std::shared_ptr<StreamState>> SubmitRequest(const Http2ClientRequest& req);
  boost::asio::awaitable<util::Error> Ping(std::chrono::steady_clock::duration timeout);
  bool CanTakeNewRequest() const;
  std::int32_t SendWindow() const;
  // Body bytes received and not yet handed back to the peer's connection window.
  std::size_t Unconsumed() const { return received_ - consumed_; }
  std::size_t Received() const { return received_; }
  // Where this connection's body bytes are counted for the metrics page; unset, nowhere.
  void CountBytes(std::shared_ptr<health::ByteCounts> counts) { bytes_ = std::move(counts); }
  boost::asio::awaitable<util::Result<Http2Response>> AwaitResponse(StreamState& st);

  // Stream handles.
  boost::asio::awaitable<util::Result<std::size_t>> ReadBody(StreamState& st,
                                                             boost::asio::mutable_buffer buf);
  boost::asio::awaitable<util::Result<boost::asio::const_buffer>> PeekBody(StreamState& st);
  void ConsumeBody(StreamState& st, std::size_t n);
  void CloseBody(StreamState& st);
  void SetOnBreak(StreamState& st, std::function<void(bool reset)> onBreak);
  boost::asio::awaitable<util::Result<std::size_t>> WriteBody(StreamState& st, boost::asio::const_buffer buf);
  boost::asio::awaitable<util::Result<boost::asio::mutable_buffer>> BodyRoom(StreamState& st);
  util::Error CommitBody(StreamState& st, std::size_t n);
  util::Error Flush(StreamState& st);
  util::Error Finish(StreamState& st);
  util::Error Reset(StreamState& st, std::uint32_t code);
  // Server: the request's handler ended (normally or not).
  void EndHandler(StreamState& st);

  // Targets of the nghttp2 callbacks (session.cpp); they return 0 or an nghttp2 error.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnFrameSend(const nghttp2_frame* frame);
  int OnDataChunk(std::int32_t streamId, const std::uint8_t* data, std::size_t len);
  int OnStreamClose(std::int32_t streamId, std::uint32_t code);
  std::ptrdiff_t ReadSource(std::int32_t streamId, std::size_t length, std::uint32_t* flags);
  int SendData(const nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length);

 private:
  struct PendingPing {
    explicit PendingPing(const boost::asio::any_io_executor& ex) : Answered(ex) {}
    util::Signal Answered;  // the acknowledgement came, or the connection ended
    bool Acked = false;
    util::Error Failed;
  };

  StreamState* find(std::int32_t id);
  bool feed(std::span<const std::uint8_t> data);
  void afterLibrary();  // the follow-up work callbacks recorded
  void wakeWriter() { writerWake_.Wake(); }
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  util::Error writeError(const StreamState& st) const;  // why nothing more may be written
  void shutdown(util::Error why);
  void breakStream(StreamState& st, bool reset);
  void consume(std::int32_t id, std::size_t n);  // hands n bytes of window back
  // The reader took n bytes of st: the window grows when it is what holds the sender back.
  void drained(StreamState& st, std::size_t n);
  void releaseWindow(StreamState& st);  // a closed stream's growth goes back to the budget
  util::Error streamError(const StreamState& st) const;
  util::Error submitResponse(StreamState& st);

  Role role_;
  std::shared_ptr<conn::Stream> stream_;
  boost::asio::any_io_executor ex_;
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> h2_;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  RequestStarter starter_;

  std::vector<std::shared_ptr<StreamState>> toStart_;
  std::vector<std::pair<std::int32_t, std::size_t>> toConsume_;
  std::vector<std::int32_t> toResetNoError_;

  std::map<std::uint64_t, std::shared_ptr<PendingPing>> pings_;
  std::uint64_t nextPing_ = 1;

  util::Signal writerWake_;
  util::RawBytes out_;
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  std::size_t received_ = 0, consumed_ = 0;
  std::shared_ptr<health::ByteCounts> bytes_;
  // Windows: the initial ones, whether they adapt, the round trip they adapt to (from our
  // SETTINGS to its acknowledgement) and how far stream windows grew past the initial one.
  std::int32_t streamWindow_ = 0, connectionWindow_ = 0;
  bool adaptive_ = true;
  std::chrono::steady_clock::time_point settingsSent_{};
  std::chrono::steady_clock::duration roundTrip_{};
  std::int64_t grown_ = 0;
  std::int64_t connectionGrown_ = 0;
  bool readerDone_ = false;
  bool dead_ = false;
  bool goawayReceived_ = false;
  util::Error failure_;
};

}  // namespace bridge::http2::detail
