#pragma once
// The two ends of one HTTP/2 stream as our code sees them, shared by the server and the
// client glue: the incoming body (a request body on the server, a response body on the
// client) and the outgoing body (the response on the server, a request body on the client).
//
// Both are handles on the stream's state inside its connection's session; they may outlive
// the stream and the connection, after which their operations fail. Like the connection
// they belong to, they live on its executor: call them only from coroutines running there.

#include "conn/pipes.hpp"
#include "http2/stream.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace bridge::http2 {

namespace detail {
class Session;
struct StreamState;
}  // namespace detail

// Read returns bytes as they arrive, end of stream (util::IsEof) once the peer ended the
// stream and everything was read, and an error when the stream was reset or the connection
// ended. Bytes count against the stream's flow-control window until Read (or Consume) has
// taken them, so a slow reader slows the peer down and this buffer never grows past the
// window. Peek and Consume read in place: no copy out of the stream's buffer.
class Http2BodyReader final : public conn::RequestBody, public conn::PeekableBody {
 public:
  Http2BodyReader(std::shared_ptr<detail::Session> session, std::shared_ptr<detail::StreamState> stream);
  ~Http2BodyReader() override;  // Close()
  Http2BodyReader(const Http2BodyReader&) = delete;
  Http2BodyReader& operator=(const Http2BodyReader&) = delete;

  conn::PeekableBody* Peekable() override { return this; }
  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<util::Result<boost::asio::const_buffer>> Peek() override;
  void Consume(std::size_t n) override;
  // Drops what is buffered and whatever else arrives, handing the window back; later reads
  // fail. Idempotent, never fails.
  util::Error Close() override;
  // Told when the stream is reset, its connection ends, or the peer closes it before the
  // body ended.
  void SetOnBreak(std::function<void(bool reset)> onBreak) override;
  // Bytes received and not yet read.
  std::size_t Buffered() const;

 private:
  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<detail::StreamState> stream_;
};

// Write queues bytes; Flush (FlushNow, which reports why it could not) sends what is queued
// (on the server, the first flush also sends the status and headers); Finish ends the stream
// after the queued bytes; Reset aborts it. A Write waits while more than a bounded amount is queued on the
// stream (the peer's window decides how fast it drains), so a stream's outgoing memory stays bounded.
//
// Room and Commit write in place: the caller reads straight into the stream's queue.
class Http2BodyWriter : public conn::ResponseWriter, public conn::FillableResponse {
 public:
  Http2BodyWriter(std::shared_ptr<detail::Session> session, std::shared_ptr<detail::StreamState> stream);
  ~Http2BodyWriter() override;
  Http2BodyWriter(const Http2BodyWriter&) = delete;
  Http2BodyWriter& operator=(const Http2BodyWriter&) = delete;

  conn::FillableResponse* Fillable() override { return this; }
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> Flush() override;
  boost::asio::awaitable<util::Result<boost::asio::mutable_buffer>> Room() override;
  util::Error Commit(std::size_t n) override;
  util::Error FlushNow();
  util::Error Finish() override;
  // Reset with INTERNAL_ERROR.
  util::Error Abort() override;
  // Sends RST_STREAM with the code; nothing more goes out on the stream. Harmless on a
  // stream that already ended.
  util::Error Reset(std::uint32_t code = kHttp2InternalError);
  // Bytes written and not yet handed to the session for sending.
  std::size_t Queued() const;
  // True once the stream is closed, reset or its connection ended.
  bool Closed() const;

 protected:
  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<detail::StreamState> stream_;
};

}  // namespace bridge::http2
