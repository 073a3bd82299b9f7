// Calls only the client role makes: requests, PING, and what a pool asks of a connection.
#include "http2/session.hpp"

#include "conn/data_plane.hpp"

#include <boost/asio/error.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace bridge::http2::detail {

namespace asio = boost::asio;
namespace hs = data_plane;

namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

util::Result<std::shared_ptr<StreamState>> Session::SubmitRequest(const Http2ClientRequest& req) {
  if (dead_ || !h2_) return ConnectionClosed();
  if (nghttp2_session_check_request_allowed(h2_.get()) == 0) {
    return util::Error{"http2: connection cannot take new requests"};
  }
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  // These copies must outlive the submit call, and all are built before nva takes its first
  // pointer, since growing the vector later could move short strings.
  std::vector<std::string> names;
  names.reserve(req.Headers.size());
  for (const auto& h : req.Headers) names.push_back(lowerCase(h.Name));
  std::vector<nghttp2_nv> nva;
  // Pseudo-header fields have to come before regular ones in an HTTP/2 header block.
  nva.push_back(MakeNv(kMethod, req.Method));
  nva.push_back(MakeNv(kScheme, req.Scheme));
  nva.push_back(MakeNv(kAuthority, req.Authority));
  nva.push_back(MakeNv(kPath, req.Path));
  for (std::size_t i = 0; i < req.Headers.size(); ++i) nva.push_back(MakeNv(names[i], req.Headers[i].Value));
  nghttp2_data_provider prd = DataProvider();
  // Without a data provider the HEADERS frame itself ends the stream; with one, nghttp2 pulls the
  // body from it later.
  std::int32_t id = nghttp2_submit_request(h2_.get(), nullptr, nva.data(), nva.size(),
                                           req.NoBody ? nullptr : &prd, nullptr);
  if (id < 0) return util::Error{std::string("http2: ") + nghttp2_strerror(id)};
  // Submitting only queued the frame, so the stream is in streams_ before the writer can send
  // anything for it.
  auto st = std::make_shared<StreamState>(id, ex_, pool_);
  // Marks the headers as already submitted, so a later Flush resumes body data instead of calling
  // submitResponse.
  st->OutSubmitted = true;
  st->OutEnd = req.NoBody;
  streams_[id] = st;
  wakeWriter();
  return st;
}

asio::awaitable<util::Error> Session::Ping(std::chrono::steady_clock::duration timeout) {
  auto keepAlive = shared_from_this();
  if (dead_ || !h2_) co_return ConnectionClosed();
  std::uint64_t token = nextPing_++;
  std::uint8_t opaque[8];
  // The peer echoes these eight bytes unchanged, so host byte order is good enough.
  std::memcpy(opaque, &token, sizeof opaque);
  if (int rv = nghttp2_submit_ping(h2_.get(), NGHTTP2_FLAG_NONE, opaque); rv != 0) {
    co_return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  }
  auto p = std::make_shared<PendingPing>(ex_);
  pings_[token] = p;
  wakeWriter();
  bool stop = co_await p->Answered.WaitFor(timeout);
  // Every outcome of the wait drops the entry; p keeps the result readable afterwards.
  pings_.erase(token);
  // The acknowledgement is tested first, so one that arrived together with a stop or the timeout
  // still counts as success.
  if (p->Acked) co_return util::Error{};
  if (p->Failed) co_return p->Failed;
  if (stop) co_return util::Error{asio::error::operation_aborted};
  co_return util::Error{asio::error::timed_out, "http2: no PING acknowledgement in time"};
}

bool Session::CanTakeNewRequest() const {
  if (dead_ || !h2_ || goawayReceived_) return false;
  if (nghttp2_session_check_request_allowed(h2_.get()) == 0) return false;
  std::uint32_t limit =
      nghttp2_session_get_remote_settings(h2_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // With a limit of 100, 99 tracked streams leave room for one more and 100 leave none.
  // SubmitRequest doesn't make this comparison.
  return streams_.size() < limit;
}

// This is the connection-wide window, shared by its streams; a single stream may be held back
// sooner by its own.
std::int32_t Session::SendWindow() const {
  if (dead_ || !h2_) return 0;
  return nghttp2_session_get_remote_window_size(h2_.get());
}

asio::awaitable<util::Result<Http2Response>> Session::AwaitResponse(StreamState& st) {
  for (;;) {
    // Tested before Closed, so a response whose head arrived in full is still delivered when the
    // stream or connection has ended since.
    if (st.HeadDone) co_return Http2Response{st.Status, st.Headers};
    if (st.Closed || dead_) co_return streamError(st);
    // (GCC 12 miscompiles co_await inside an if condition: keep it a statement.)
    bool stop = co_await st.InWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
  }
}

}  // namespace bridge::http2::detail
