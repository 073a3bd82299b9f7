// Operations on one stream's two bodies, as the body handles call them.
#include "http2/session.hpp"

#include "conn/data_plane.hpp"

#include <boost/asio/error.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace bridge::http2::detail {

namespace asio = boost::asio;
namespace hs = data_plane;

// The result holds bare pointers into both strings, so they must stay alive and unmodified until
// the submit call has returned.
nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  // nghttp2 copies names and values when the frame is submitted.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Flush calls this on its first run for a stream that has not submitted yet, so OutStatus and
// OutHeaders are read at that moment and later changes have no effect.
util::Error Session::submitResponse(StreamState& st) {
  std::string status = std::to_string(st.OutStatus);
  static const std::string kStatus = ":status";
  std::vector<nghttp2_nv> nva;
  nva.reserve(st.OutHeaders.size() + 1);
  nva.push_back(MakeNv(kStatus, status));
  for (const auto& h : st.OutHeaders) nva.push_back(MakeNv(h.Name, h.Value));
  nghttp2_data_provider prd = DataProvider();
  // Finish with nothing queued sends headers alone, which end the stream. With 10 bytes queued the
  // provider is needed, even though OutEnd is already set.
  bool headersOnly = st.OutEnd && st.Out.Empty();
  int rv = nghttp2_submit_response(h2_.get(), st.Id, nva.data(), nva.size(), headersOnly ? nullptr : &prd);
  if (rv != 0) return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  st.OutSubmitted = true;
  return {};
}

// Queued bytes are handed out before end of body or a failure is reported, so data that arrived
// ahead of a close is not lost.
asio::awaitable<util::Result<std::size_t>> Session::ReadBody(StreamState& st, asio::mutable_buffer buf) {
  for (;;) {
    if (st.InDiscarding) co_return util::Error{"http2: read on closed body"};
    if (!st.In.Empty()) {
      std::size_t n = st.In.Take(static_cast<std::uint8_t*>(buf.data()), buf.size());
      if (!dead_) {
        consume(st.Id, n);  // the peer may send this much more
        drained(st, n);
        wakeWriter();
      }
      co_return n;
    }
    // An empty buffer returns zero at once rather than waiting or reporting the end of the body.
    if (buf.size() == 0) co_return std::size_t{0};
    if (st.InEnded) co_return util::Error{asio::error::eof};
    if (st.Closed || dead_) co_return streamError(st);
    // (GCC 12 miscompiles co_await inside an if condition: keep it a statement.)
    bool stop = co_await st.InWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
  }
}

// Returns a view into the queue without copying or giving back window; ConsumeBody does that once
// the caller is done with the bytes.
asio::awaitable<util::Result<asio::const_buffer>> Session::PeekBody(StreamState& st) {
  for (;;) {
    if (st.InDiscarding) co_return util::Error{"http2: read on closed body"};
    if (!st.In.Empty()) {
      auto front = st.In.Front();
      co_return asio::const_buffer(front.data(), front.size());
    }
    if (st.InEnded) co_return util::Error{asio::error::eof};
    if (st.Closed || dead_) co_return streamError(st);
    // (GCC 12 miscompiles co_await inside an if condition: keep it a statement.)
    bool stop = co_await st.InWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
  }
}

void Session::ConsumeBody(StreamState& st, std::size_t n) {
  // A reset or closed body already dropped its bytes and gave their window back.
  const std::size_t k = st.InDiscarding ? 0 : st.In.Drop(n);
  // Runs even when nothing was dropped, so the queue does not stay pinned after a discard.
  st.In.Unpin();
  // Credit follows what Drop reported, not the n asked for, so the same bytes are not credited
  // twice.
  if (k > 0 && !dead_) {
    consume(st.Id, k);  // the peer may send this much more
    drained(st, k);
    wakeWriter();
  }
}

void Session::CloseBody(StreamState& st) {
  if (st.InDiscarding) return;
  st.InDiscarding = true;
  // Taken before Clear, because the unread bytes still count against the peer's window and their
  // number would be lost.
  std::size_t n = st.In.Size();
  st.In.Clear();
  if (n > 0 && !dead_) {
    consume(st.Id, n);
    wakeWriter();
  }
  // A reader suspended in ReadBody or PeekBody resumes, sees InDiscarding and returns an error.
  st.InWake.Wake();
}

// If the stream broke before registration, the callback runs right here and is not stored. An
// empty function removes the one set earlier.
void Session::SetOnBreak(StreamState& st, std::function<void(bool reset)> onBreak) {
  if (onBreak && st.Broken) {
    onBreak(st.BrokenByReset);
    return;
  }
  st.OnBreak = std::move(onBreak);
}

util::Error Session::writeError(const StreamState& st) const {
  if (dead_ || st.Closed) return streamError(st);
  if (st.OutReset) return util::Error{"http2: stream was reset"};
  if (st.OutEnd) return util::Error{"http2: write after end of stream"};
  return {};
}

// The whole buffer is queued first, then the call waits for the excess to drain: with a 256 KiB
// limit, 300 KiB written to an empty queue waits until at least 44 KiB has left. A write that
// stays within the limit does not flush.
asio::awaitable<util::Result<std::size_t>> Session::WriteBody(StreamState& st, asio::const_buffer buf) {
  if (auto err = writeError(st)) co_return err;
  st.Out.Append(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  while (st.Out.Size() > hs::kStreamSendQueue) {
    if (auto err = Flush(st)) co_return err;
    bool stop = co_await st.OutWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
    // The stream may have been reset, closed or finished during the wait.
    if (auto err = writeError(st)) co_return err;
  }
  co_return buf.size();
}

// Lends free space inside the send queue, to be filled in place and handed back through
// CommitBody.
asio::awaitable<util::Result<asio::mutable_buffer>> Session::BodyRoom(StreamState& st) {
  for (;;) {
    if (auto err = writeError(st)) co_return err;
    auto room = st.Out.Room(hs::kStreamSendQueue);
    if (!room.empty()) co_return asio::mutable_buffer(room.data(), room.size());
    // Full: what is queued has to go out first, as fast as the peer's window lets it.
    if (auto err = Flush(st)) co_return err;
    bool stop = co_await st.OutWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
  }
}

util::Error Session::CommitBody(StreamState& st, std::size_t n) {
  if (n > 0) {
    // Ended meanwhile: bytes after the end would silently never go out.
    if (auto err = writeError(st)) {
      // The room is given back on this path too, since Commit is not reached.
      st.Out.Unpin();
      return err;
    }
  }
  if (!st.Out.Commit(n)) {  // cleared under the room: the stream was reset or closed
    if (auto err = writeError(st)) return err;
    return util::Error{"http2: stream was reset"};
  }
  // Committing zero bytes just returns the room, with nothing to flush.
  if (n == 0) return {};
  return Flush(st);
}

util::Error Session::Flush(StreamState& st) {
  if (dead_ || st.Closed) return streamError(st);
  if (st.OutReset) return util::Error{"http2: stream was reset"};
  if (!st.OutSubmitted) {
    if (auto err = submitResponse(st)) return err;
  } else if (st.OutDeferred) {
    // nghttp2 does not ask a deferred provider again until it is resumed. If it isn't deferred,
    // waking the writer is enough.
    st.OutDeferred = false;
    nghttp2_session_resume_data(h2_.get(), st.Id);
  }
  wakeWriter();
  return {};
}

util::Error Session::Finish(StreamState& st) {
  if (st.OutEnd) return {};
  if (st.OutReset) return util::Error{"http2: stream was reset"};
  if (dead_ || st.Closed) return streamError(st);
  // Set before Flush, so that submitResponse can see there is no body to follow.
  st.OutEnd = true;
  return Flush(st);
}

util::Error Session::Reset(StreamState& st, std::uint32_t code) {
  if (st.OutReset || st.Closed || dead_) return {};
  st.OutReset = true;
  st.Out.Clear();
  int rv = nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, st.Id, code);
  wakeWriter();
  // A writer waiting for queue space wakes and finds OutReset, which ends its call with an error.
  st.OutWake.Wake();
  if (rv != 0) return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  return {};
}

void Session::EndHandler(StreamState& st) {
  st.HandlerDone = true;
  if (!st.OutReset && !st.OutEnd && !st.Closed && !dead_) Finish(st);
  CloseBody(st);
  // The response is complete but the peer is still sending, so NO_ERROR asks it to stop. Resetting
  // before the end was sent would cut the response short.
  if (st.OutEndSent && !st.InEnded && !st.Closed && !dead_) {
    nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, st.Id, NGHTTP2_NO_ERROR);
    wakeWriter();
  }
}

}  // namespace bridge::http2::detail
