#pragma once
// The connection interface every piece of network code works through.
//
// Shape:
//   Reader, Writer  the two pipe ends (one coroutine Read / Write each).
//   Stream          a plain stream connection: Reader + Writer + Close, addresses, deadlines.
//                   The TLS layer and the bare TCP connection both are one; the HTTP/2 glue
//                   runs on a Stream.
//   Conn            a Stream with an identity (type:id), a logger, the raw connections, the
//                   pipe and header-capture hooks and the timing values. Implemented by
//                   LoggedConn (logged_conn.hpp) and by the HTTP/2-carried message connection.
//
// Threading: a Stream lives on one executor (GetExecutor()); call its operations only from
// coroutines running there. One coroutine may Read while another Writes; Close from any
// coroutine on that executor ends both. Conns are always owned through std::shared_ptr
// (GetReaderToPipe/GetWriterToPipe hand out shared_from_this()).

#include "metrics/interval.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace bridge::log {
class BridgeLogger;
}

namespace bridge::conn {

// A zero time_point (Deadline{}) means "no deadline".
using Deadline = std::chrono::system_clock::time_point;

class Reader {
 public:
  virtual ~Reader() = default;
  // One read: at least one byte, or an error (end of stream is an error, see util::IsEof).
  virtual boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) = 0;
  // Returns once a Read would not wait (bytes, the end or an error are there), taking
  // nothing, so that a caller can leave its buffer unclaimed until then. A reader that cannot
  // tell returns at once.
  virtual boost::asio::awaitable<void> WaitReadable() { co_return; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte of buf or fails; the count is buf.size() on success.
  virtual boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) = 0;
};

class Stream : public Reader, public Writer {
 public:
  // Idempotent and always successful for a stream that was open; wakes a Read or Write
  // blocked in another coroutine, which then fails.
  virtual util::Error Close() = 0;
  // "ip:port" (IPv6 as "[ip]:port"); empty when there is no address.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // An operation still running, or started, after its deadline fails with a time-out error
  // (code boost::asio::error::timed_out, text "i/o timeout"). Moving a deadline also applies to
  // an operation already blocked. Deadline{} clears.
  virtual util::Error SetDeadline(Deadline t) = 0;
  virtual util::Error SetReadDeadline(Deadline t) = 0;
  virtual util::Error SetWriteDeadline(Deadline t) = 0;
  virtual boost::asio::any_io_executor GetExecutor() const = 0;
};

// Field name to value, as given to AddWithTags.
using Tags = std::map<std::string, std::string>;

class Conn : public Stream, public std::enable_shared_from_this<Conn> {
 public:
  // Replaces the logger record (the one GetLogger() points to) by a child with one more
  // string field per tag, so every holder of that pointer sees the new fields.
  virtual void AddWithTags(const Tags& tags) = 0;
  // Shuts down the receiving direction of the raw TCP connection.
  virtual util::Error CloseRead() = 0;
  // Ends the sending direction only: the peer reads end of stream while this side can still
  // read its answer. Connections that cannot half-close say so and stay as they were.
  virtual util::Error CloseWrite() { return util::Error{"half-close not supported"}; }
  virtual metrics::Interval GetInverval() const = 0;
  virtual std::shared_ptr<log::BridgeLogger> GetLogger() const = 0;
  virtual std::int64_t GetPipeStartTime() const = 0;
  // The stream under this connection (the TLS layer, else the TCP connection); null when
  // there is none.
  virtual std::shared_ptr<Stream> GetRawConnection() = 0;
  // The TCP socket under any TLS layer; null for connections without one. Valid while this
  // connection lives.
  virtual boost::asio::ip::tcp::socket* GetRawTCPConnection() = 0;
  // What a pipe reads from: the header ring buffer once a capture started, else this conn.
  virtual std::shared_ptr<Reader> GetReaderToPipe() = 0;
  virtual std::int64_t GetReceivedByBridgeTime() const = 0;
  virtual std::string GetType() const = 0;
  virtual std::shared_ptr<Writer> GetWriterToPipe() = 0;
  // "type:id".
  virtual std::string Id() const = 0;
  // Copies captured header bytes without consuming them: 0 while nothing is captured yet,
  // end of stream after a second of idleness; -1 from connections that cannot capture.
  virtual util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(boost::asio::mutable_buffer buf) = 0;
  // Starts header capture with one read of at most n bytes (returns once those bytes are
  // in the ring buffer) and keeps filling the buffer in a task of its own.
  virtual boost::asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int n) = 0;
  virtual void SetInterval(metrics::Interval interval) = 0;
  virtual void SetPipeStartTime(std::int64_t t) = 0;
  virtual void SetReceivedByBridgeTime(std::int64_t t) = 0;
  // Changes GetType() and Id(); the id and the logger's "connection" field stay as they were.
  virtual void SetType(std::string typ) = 0;
};

}  // namespace bridge::conn
