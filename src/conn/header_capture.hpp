#pragma once
// Header capture on a LoggedConn: keep the first bytes a peer sends where they can be peeked
// at, while everything after them keeps flowing into the same ring buffer for a later pipe.
//
// CONTRACT (implemented in header_capture.cpp; LoggedConn's two Conn operations of the same
// names forward here):
//   ReadHeadersAndPipeRingBuffer(c, n): puts a new 1,000,000-byte AtomicFixedSizeRingBuf on c
//     with c.SetBuffer(buffer, reader) (reader: what GetReaderToPipe hands out from then on),
//     does one Read of at most n bytes on c.GetRawConnection(), stores those bytes, then
//     co_spawns the capture task on c.GetExecutor(), holding c through shared_from_this().
//     The pipe reader waits for captured bytes instead of spinning on an empty buffer, and
//     ends with end of stream by the buffer's idle rule: one second, or what
//     c.SetBufferIdleEndMillis set.
//   ReadFromRingBufferWithoutAdvance(c, buf): peeks at c.Buffer() (0 while it is empty). When
//     no capture has started there is nothing to peek at: that is an error value.

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>

namespace bridge::conn {

class LoggedConn;

boost::asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(LoggedConn& c, int n);
util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(LoggedConn& c, boost::asio::mutable_buffer buf);

}  // namespace bridge::conn
