#pragma once
// Moving bytes between a connection and the two halves of a tunnelled HTTP/2 request.

#include "conn/conn.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace bridge::conn {

// Something that can push out what was written to it so far without waiting for more (an
// HTTP/2 response writer can).
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual boost::asio::awaitable<void> Flush() = 0;
};

class FillableResponse;
class PeekableBody;

// The answer of a tunnel request: written chunk by chunk, each flushed on its own.
class ResponseWriter : public Writer, public Flusher {
 public:
  // The same answer, when it lends its own buffer to be read into; null when it does not.
  virtual FillableResponse* Fillable() { return nullptr; }
  // Ends the answer after what was written: the peer sees an orderly end of stream.
  virtual util::Error Finish() { return {}; }
  // Aborts the answer: the peer learns that the tunnel broke (an HTTP/2 stream is reset with
  // INTERNAL_ERROR). Harmless on an answer that already ended.
  virtual util::Error Abort() { return {}; }
};

// The body of a tunnel request, read as a byte stream until end of stream.
class RequestBody : public Reader {
 public:
  // The same body, when it hands out the bytes it holds in place; null when it does not.
  virtual PeekableBody* Peekable() { return nullptr; }
  // Ends the body from our side, dropping what was not read; a second call is harmless.
  virtual util::Error Close() = 0;
  // Called once, on the body's executor, when the tunnel dies under the body (reset=true: the
  // peer or the connection aborted it; false: the peer ended it without an error before the
  // body's end). The handler runs inside the transport's bookkeeping: it may only record and
  // wake. Called at once when the tunnel is already dead; null unregisters. Bodies that
  // cannot tell never call it.
  virtual void SetOnBreak(std::function<void(bool reset)>) {}
};

// A body that can hand out the bytes it already holds, so that they go on without another
// copy. Peek waits like Read and gives a view of buffered bytes (end of stream and errors as
// Read reports them); the view stays valid until the next Peek or Consume. Consume(n) drops
// the first n bytes of the view once they went on, and only then lets the sender send that
// much more: a sink that does not take the bytes holds the sender back.
class PeekableBody {
 public:
  virtual ~PeekableBody() = default;
  virtual boost::asio::awaitable<util::Result<boost::asio::const_buffer>> Peek() = 0;
  virtual void Consume(std::size_t n) = 0;
};

// A response that lends out its own buffer, so that bytes read from the application land
// where they are sent from. Room waits like Write while the response is full and lends the
// free part of its buffer, valid until Commit; Commit(n) queues and flushes the first n bytes
// of it (0 just gives it back).
class FillableResponse {
 public:
  virtual ~FillableResponse() = default;
  virtual boost::asio::awaitable<util::Result<boost::asio::mutable_buffer>> Room() = 0;
  virtual util::Error Commit(std::size_t n) = 0;
};

// Writes to W, then flushes W whether or not the write succeeded: a tunnel's answer goes out
// chunk by chunk instead of waiting for a full frame.
class FlushWriter final : public Writer {
 public:
  explicit FlushWriter(std::shared_ptr<ResponseWriter> w) : W(std::move(w)) {}
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;

  std::shared_ptr<ResponseWriter> W;
};

// Joins a tunnel request with c in both directions: the body is copied into c while c's
// bytes are copied into the response, each chunk flushed at once. A body that is Peekable is
// written to c straight from its own buffer, and its bytes count as taken only once c took
// them; a response that is Fillable is read into in place, its buffer claimed only once c
// has bytes (an idle tunnel holds none).
//  - The body ends: c's sending side is shut down and c's answer is still relayed until the
//    application closes; an application that stays silent for idleAfterBody (since the body
//    ended or since its last byte, whichever is later) is cut off, the answer aborted.
//  - The application closes (end of stream from c): the response is finished while the body
//    direction goes on.
//  - c fails (a reset local leg, a failed write into it): the response is aborted.
//  - The tunnel dies under the body (SetOnBreak): the join ends at once; c is aborted with a
//    TCP reset when the tunnel was reset.
// On every way out the body is closed (unread bytes dropped) and then c. Returns the counts
// copied from c to the response and from the body to c. Copy errors are not reported: the
// counts tell how far each got. Await it on c's executor.
inline constexpr std::chrono::seconds kJoinIdleAfterBody{10};

// Who c is to the application, which decides what the application and the cloud side learn
// when one end breaks.
enum class JoinedLeg {
  // c is the local leg itself, as above.
  Local,
  // c is the application's connection of a relaying proxy served in this process: the ends
  // see what they would see through such a relay on its own connection. The application's
  // connection is closed in order whatever ended the tunnel (never reset), and a broken
  // application connection ends the answer in order instead of aborting it.
  Relayed,
};

boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> JoinInClient(
    std::shared_ptr<ResponseWriter> w, std::shared_ptr<RequestBody> b, std::shared_ptr<Conn> c,
    std::chrono::steady_clock::duration idleAfterBody = kJoinIdleAfterBody, JoinedLeg leg = JoinedLeg::Local);

}  // namespace bridge::conn
