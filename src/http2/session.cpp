// The session's life: construction, shutdown, stream lookup, and the receive windows.
#include "http2/session.hpp"

#include "conn/data_plane.hpp"

#include <boost/asio/error.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>

namespace bridge::http2::detail {

namespace asio = boost::asio;
namespace hs = data_plane;

util::Error ConnectionClosed() { return util::Error{"http2: connection closed"}; }

StreamState* Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Session::shutdown(util::Error why) {
  if (dead_) return;
  dead_ = true;
  if (why && !failure_) failure_ = std::move(why);
  stream_->Close();  // ends a read or write still in flight
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->Closed = true;
    if (!st->CloseError && !st->InEnded) st->CloseError = ConnectionClosed();
    st->Out.Clear();
    st->InWake.Wake();
    st->OutWake.Wake();
    if (!st->InEnded || !st->OutEndSent) breakStream(*st, true);
  }
  toStart_.clear();
  for (auto& [token, p] : pings_) {
    p->Failed = ConnectionClosed();
    p->Answered.Wake();
  }
  writerWake_.Wake();
}

void Session::consume(std::int32_t id, std::size_t n) {
  if (n == 0) return;
  consumed_ += n;
  nghttp2_session_consume(h2_.get(), id, n);
}

// A window that the reader empties within four round trips (the library hands a window back
// once half of it was taken, so a window that limits the stream lasts about two), and then
// waits for more, is what limits the stream: it grows, up to the cap and within what the
// connection's budget has left. The rate seen while the window limits is the window's, not
// the path's, so it cannot size the next window; the grown window goes to the cap at once,
// as stepping up took several windows' worth of bytes at a fraction of the final rate. A
// reader slower than the sender never empties it, so a slow or stalled application keeps
// the initial window, and so does a short path, where a window lasts many round trips.
void Session::drained(StreamState& st, std::size_t n) {
  if (!adaptive_ || dead_ || n == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (st.Window == 0) {
    st.Window = streamWindow_;
    st.WindowSince = now;
  }
  st.WindowDrained += n;
  if (st.WindowDrained < static_cast<std::size_t>(st.Window)) return;
  const auto took = now - st.WindowSince;
  st.WindowDrained = 0;
  st.WindowSince = now;
  if (roundTrip_.count() <= 0 || took >= 4 * roundTrip_ || !st.In.Empty()) return;
  const std::int64_t more =
      std::min<std::int64_t>(hs::kMaxStreamWindow - st.Window, hs::kWindowGrowthBudget - grown_);
  if (more <= 0) return;
  const auto next = static_cast<std::int32_t>(st.Window + more);
  // The connection's window keeps room for every other stream's initial window beside the
  // grown ones, so a grown stream that stalls never holds the others up.
  const std::int64_t connectionNeeded = grown_ + more;
  if (connectionNeeded > connectionGrown_) {
    if (nghttp2_session_set_local_window_size(
            h2_.get(), NGHTTP2_FLAG_NONE, 0,
            static_cast<std::int32_t>(connectionWindow_ + connectionNeeded)) != 0) {
      return;
    }
    connectionGrown_ = connectionNeeded;
  }
  if (nghttp2_session_set_local_window_size(h2_.get(), NGHTTP2_FLAG_NONE, st.Id, next) != 0) return;
  grown_ += more;
  st.Window = next;
  wakeWriter();
}

void Session::releaseWindow(StreamState& st) {
  if (st.Window > streamWindow_) grown_ -= st.Window - streamWindow_;
  st.Window = 0;
}

void Session::breakStream(StreamState& st, bool reset) {
  if (st.Broken) return;
  st.Broken = true;
  st.BrokenByReset = reset;
  auto onBreak = std::move(st.OnBreak);
  st.OnBreak = nullptr;
  if (onBreak) onBreak(reset);
}

util::Error Session::streamError(const StreamState& st) const {
  if (st.CloseError) return st.CloseError;
  if (st.Closed) return util::Error{"http2: stream closed"};
  return ConnectionClosed();
}

}  // namespace bridge::http2::detail
