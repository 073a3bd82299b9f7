#pragma once
// Moving bytes between a connection and the two halves of a tunnelled HTTP/2 request.

#include "conn/conn.hpp"

#include <cstdint>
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

// The answer of a tunnel request: written chunk by chunk, each flushed on its own.
class ResponseWriter : public Writer, public Flusher {};

// The body of a tunnel request, read as a byte stream until end of stream.
class RequestBody : public Reader {
 public:
  // Ends the body from our side; a second call is harmless.
  virtual util::Error Close() = 0;
};

// Writes to W, then flushes W when it is a Flusher, whether or not the write succeeded.
class FlushWriter final : public Writer {
 public:
  explicit FlushWriter(std::shared_ptr<Writer> w) : W(std::move(w)) {}
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override;

  std::shared_ptr<Writer> W;
};

// Joins a tunnel request with c in both directions: the body is copied into c while c's
// bytes are copied into the response, each chunk flushed at once. Ends when the body ends or
// a write into c fails; then closes the body and c (in that order), waits for the response
// direction to end, and closes c once more. Returns the counts copied from c to the response
// and from the body to c. Copy errors are not reported: the counts tell how far each got.
// Await it on c's executor.
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> JoinInClient(std::shared_ptr<ResponseWriter> w,
                                                                           std::shared_ptr<RequestBody> b,
                                                                           std::shared_ptr<Conn> c);

}  // namespace bridge::conn
