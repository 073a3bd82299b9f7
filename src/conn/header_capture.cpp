/*
 * Splits a connection's incoming bytes into a head that can be peeked at and a stream that can be
 * piped later, both served from one ring buffer. The head is read and stored before the background
 * task starts, so it precedes everything that task appends. The task and the pipe reader share
 * ownership of the buffer and meet only there.
 */
#include "conn/header_capture.hpp"

#include "conn/logged_conn.hpp"
#include "conn/rbuf.hpp"
#include "log/logger.hpp"
#include "task/task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <vector>

namespace bridge::conn {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kHeaderBufferSize = 1'000'000;
constexpr std::size_t kCopyBufferSize = 32 * 1024;

std::span<std::uint8_t> asSpan(asio::mutable_buffer buf) {
  return {static_cast<std::uint8_t*>(buf.data()), buf.size()};
}

// The ring buffer as a pipe's source: waits for data instead of spinning, and ends the
// stream by the buffer's idle rule.
class RingBufferReader final : public Reader {
 public:
  explicit RingBufferReader(std::shared_ptr<AtomicFixedSizeRingBuf> rb) : rb_(std::move(rb)) {}
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    auto [n, err] = co_await rb_->ReadAsync(asSpan(buf));
    if (err) co_return err;
    co_return static_cast<std::size_t>(n);
  }

 private:
  std::shared_ptr<AtomicFixedSizeRingBuf> rb_;
};

// Keeps the ring buffer filled from the connection until end of stream, a read error, or a
// full buffer; the bytes that did not fit are lost.
asio::awaitable<void> pipeToRingBuffer(std::shared_ptr<Conn> c, std::shared_ptr<AtomicFixedSizeRingBuf> rb) {
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  util::Error failure;
  for (;;) {
    auto got = co_await c->Read(asio::buffer(buf));
    if (!got) {
      // End of stream is the normal finish, so it leaves failure empty and nothing is logged.
      if (!util::IsEof(got.error())) failure = got.error();
      break;
    }
    auto [stored, err] = rb->Write({buf.data(), *got});
    if (err) {
      failure = err;
      break;
    }
    // With 20,000 bytes free and 32,768 read, stored is 20,000 and the capture stops.
    if (stored != static_cast<std::int64_t>(*got)) {
      failure = ErrShortWrite();
      break;
    }
  }
  if (failure) c->GetLogger()->Errorf("Error while pipe to ring buffer 2 %v\n", failure);
}

}  // namespace

asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(LoggedConn& c, int n) {
  auto rb = NewAtomicFixedSizeRingBuf(kHeaderBufferSize, c.BufferIdleEndMillis());
  // Installed before anything can fail, so after an error return c still has this buffer and its
  // reader.
  c.SetBuffer(rb, std::make_shared<RingBufferReader>(rb));
  if (n < 0) co_return util::Error{"header capture: negative size"};

  std::vector<std::uint8_t> head(static_cast<std::size_t>(n));
  std::size_t got = 0;
  // For n == 0 the first read is left to the background task, and the head is empty.
  if (n > 0) {
    auto read = co_await c.GetRawConnection()->Read(asio::buffer(head));
    if (!read) co_return read.error();
    got = *read;
  }
  auto [stored, err] = rb->Write({head.data(), got});
  if (err) co_return err;
  if (stored != static_cast<std::int64_t>(got)) co_return util::Error{"wrong written size"};

  // Success is returned while the capture still runs, so its later failures reach only the log. c
  // must already be owned by a shared_ptr for shared_from_this() to work.
  asio::co_spawn(c.GetExecutor(), pipeToRingBuffer(c.shared_from_this(), rb),
                 task::OnTaskEnd({"Error ring buffer pipe %v; stack: %v", "ring buffer pipe", nullptr}));
  co_return util::Error{};
}

util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(LoggedConn& c, asio::mutable_buffer buf) {
  auto rb = c.Buffer();
  if (!rb) return util::Error{"no header capture on this connection"};
  auto [n, err] = rb->ReadWithoutAdvance(asSpan(buf));
  if (err) return err;
  return n;
}

}  // namespace bridge::conn
