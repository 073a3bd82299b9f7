#include "http2/session.hpp"

#include "conn/data_plane.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bridge::http2::detail {

namespace asio = boost::asio;
namespace hs = data_plane;

namespace {

util::Error connectionClosed() { return util::Error{"http2: connection closed"}; }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  // nghttp2 copies names and values when the frame is submitted.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The C side of the callbacks: nothing is thrown across it.
Session* self(void* userData) { return static_cast<Session*>(userData); }

template <class F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* u) {
  return guarded([&] { return self(u)->OnBeginHeaders(frame); });
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u) {
  return guarded([&] {
    return self(u)->OnHeader(frame, {reinterpret_cast<const char*>(name), namelen},
                             {reinterpret_cast<const char*>(value), valuelen});
  });
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* u) {
  return guarded([&] { return self(u)->OnFrameRecv(frame); });
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* u) {
  return guarded([&] { return self(u)->OnFrameSend(frame); });
}

int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                std::size_t len, void* u) {
  return guarded([&] { return self(u)->OnDataChunk(streamId, data, len); });
}

int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t code, void* u) {
  return guarded([&] { return self(u)->OnStreamClose(streamId, code); });
}

// Body bytes are not copied into the library's frame buffer: sendData below puts them into our
// write batch straight from the stream's queue.
ssize_t readSource(nghttp2_session*, std::int32_t streamId, std::uint8_t*, std::size_t length,
                   std::uint32_t* flags, nghttp2_data_source*, void* u) {
  try {
    return static_cast<ssize_t>(self(u)->ReadSource(streamId, length, flags));
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
}

int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
             nghttp2_data_source*, void* u) {
  return guarded([&] { return self(u)->SendData(frame, framehd, length); });
}

// DATA frames as large as the peer lets us send, up to our own bound, instead of the
// library's 16 KiB: fewer frames and callbacks per byte.
ssize_t readLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t sessionWindow,
                   std::int32_t streamWindow, std::uint32_t maxFrame, void*) {
  const std::int64_t n =
      std::min<std::int64_t>({sessionWindow, streamWindow, static_cast<std::int64_t>(maxFrame),
                              static_cast<std::int64_t>(hs::kMaxDataFrame)});
  return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
}

nghttp2_data_provider dataProvider() {
  nghttp2_data_provider prd{};
  prd.source.ptr = nullptr;  // the stream id is all the callback needs
  prd.read_callback = readSource;
  return prd;
}

}  // namespace

Session::Session(Role role, std::shared_ptr<conn::Stream> stream)
    : role_(role),
      stream_(std::move(stream)),
      ex_(stream_->GetExecutor()),
      h2_(nullptr, nghttp2_session_del),
      writerWake_(ex_) {}

Session::~Session() = default;

util::Error Session::Init(std::uint32_t maxConcurrentStreams, std::int32_t streamWindow,
                          std::int32_t connectionWindow) {
  if (streamWindow <= 0) streamWindow = hs::kStreamWindow;
  if (connectionWindow <= 0) connectionWindow = hs::kConnectionWindow;
  streamWindow_ = streamWindow;
  connectionWindow_ = connectionWindow;
  const char* fixed = std::getenv(hs::kFixedWindowsVariable);
  adaptive_ = fixed == nullptr || *fixed == '\0';
  nghttp2_session_callbacks* rawCbs = nullptr;
  if (nghttp2_session_callbacks_new(&rawCbs) != 0) return util::Error{"http2: out of memory"};
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> cbs(
      rawCbs, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs.get(), onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs.get(), onFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs.get(), sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs.get(), readLength);

  nghttp2_option* rawOpt = nullptr;
  if (nghttp2_option_new(&rawOpt) != 0) return util::Error{"http2: out of memory"};
  std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> opt(rawOpt, nghttp2_option_del);
  // Windows open only as far as the reader has taken bytes: that is the back-pressure.
  nghttp2_option_set_no_auto_window_update(opt.get(), 1);
  if (role_ == Role::Server) {
    nghttp2_option_set_stream_reset_rate_limit(opt.get(), hs::kResetBurst, hs::kResetRate);
  } else {
    // Until the server's SETTINGS arrive, assume what most servers allow.
    nghttp2_option_set_peer_max_concurrent_streams(opt.get(), 100);
  }

  nghttp2_session* raw = nullptr;
  int rv = role_ == Role::Server ? nghttp2_session_server_new2(&raw, cbs.get(), this, opt.get())
                                 : nghttp2_session_client_new2(&raw, cbs.get(), this, opt.get());
  if (rv != 0) return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  h2_.reset(raw);

  std::vector<nghttp2_settings_entry> iv;
  if (role_ == Role::Server) {
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                  maxConcurrentStreams == 0 ? hs::kDefaultMaxConcurrentStreams : maxConcurrentStreams});
  } else {
    iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(streamWindow)});
  iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, hs::kMaxFrameSize});
  if ((rv = nghttp2_submit_settings(h2_.get(), NGHTTP2_FLAG_NONE, iv.data(), iv.size())) != 0 ||
      (rv = nghttp2_session_set_local_window_size(h2_.get(), NGHTTP2_FLAG_NONE, 0, connectionWindow)) != 0) {
    return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  }
  return {};
}

StreamState* Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

asio::awaitable<util::Error> Session::Run(std::span<const std::uint8_t> first) {
  using namespace asio::experimental::awaitable_operators;
  auto keepAlive = shared_from_this();
  // A Run ended from outside (a cancelled parent, the losing side of ||) resumes by throwing:
  // waking the streams and closing the connection must not depend on reaching the end.
  struct ShutdownAtEnd {
    Session& s;
    ~ShutdownAtEnd() { s.shutdown({}); }
  } atEnd{*this};
  if (!h2_) {
    shutdown(util::Error{"http2: session not initialised"});
    co_return failure_;
  }
  if (!feed(first)) readerDone_ = true;
  if (readerDone_) {
    co_await writeLoop();  // still send what the session queued (a GOAWAY)
  } else {
    co_await (readLoop() && writeLoop());  // either side ending makes the other end too
  }
  shutdown({});
  co_return failure_;
}

void Session::Close() { shutdown({}); }

void Session::GoAway() {
  if (dead_ || !h2_) return;
  nghttp2_submit_goaway(h2_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_.get()),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wakeWriter();
}

bool Session::feed(std::span<const std::uint8_t> data) {
  if (data.empty() || dead_) return !dead_;
  ssize_t rv = nghttp2_session_mem_recv(h2_.get(), data.data(), data.size());
  if (rv < 0) {
    if (!failure_) failure_ = util::Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))};
    wakeWriter();
    return false;
  }
  afterLibrary();
  wakeWriter();
  return true;
}

void Session::afterLibrary() {
  if (dead_) return;
  for (auto [id, n] : toConsume_) consume(id, n);
  toConsume_.clear();
  for (auto id : toResetNoError_)
    nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  toResetNoError_.clear();
  auto starts = std::move(toStart_);
  toStart_.clear();
  for (auto& st : starts) {
    if (st->Closed || !starter_) {
      // Never handed to a handler: give its window back here.
      if (st->In.Size() > 0) consume(st->Id, st->In.Size());
      st->In.Clear();
      st->InDiscarding = true;
      continue;
    }
    starter_(st);
  }
}

asio::awaitable<void> Session::readLoop() {
  std::vector<std::uint8_t> buf(hs::kReadBufferSize);
  while (!dead_) {
    auto n = co_await stream_->Read(asio::buffer(buf));
    if (!n) {
      if (!dead_ && !util::IsEof(n.error()) && !failure_) failure_ = n.error();
      break;
    }
    if (!feed({buf.data(), *n})) break;
  }
  readerDone_ = true;
  wakeWriter();
}

asio::awaitable<void> Session::writeLoop() {
  while (!dead_) {
    out_.clear();
    bool broken = false;
    // nghttp2 hands out a frame at a time; gather them into one write.
    while (out_.size() < hs::kWriteBatchSize) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_.get(), &data);
      if (n < 0) {
        if (!failure_) failure_ = util::Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))};
        broken = true;
        break;
      }
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    bool submitted = !toResetNoError_.empty() || !toConsume_.empty();
    afterLibrary();
    if (!out_.empty()) {
      auto r = co_await stream_->Write(asio::buffer(out_));
      if (!r) {
        if (!dead_ && !failure_) failure_ = r.error();
        break;
      }
      continue;
    }
    if (broken || dead_ || readerDone_) break;
    if (submitted && nghttp2_session_want_write(h2_.get())) continue;
    if (!nghttp2_session_want_read(h2_.get()) && !nghttp2_session_want_write(h2_.get()))
      break;  // both ends done
    co_await writerWake_.Wait();
  }
  shutdown({});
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
    if (!st->CloseError && !st->InEnded) st->CloseError = connectionClosed();
    st->Out.Clear();
    st->InWake.Wake();
    st->OutWake.Wake();
    if (!st->InEnded || !st->OutEndSent) breakStream(*st, true);
  }
  toStart_.clear();
  for (auto& [token, p] : pings_) {
    p->Failed = connectionClosed();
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
// waits for more, is what
// limits the stream: it doubles, up to the cap and within the connection's budget. A reader
// slower than the sender never empties it, so a slow or stalled application keeps the
// initial window, and so does a short path, where a window lasts many round trips.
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
  const std::int32_t next =
      std::min<std::int64_t>(2 * static_cast<std::int64_t>(st.Window), hs::kMaxStreamWindow);
  const std::int64_t more = next - st.Window;
  if (more <= 0 || grown_ + more > hs::kWindowGrowthBudget) return;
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
  return connectionClosed();
}

// ---- callbacks ----

int Session::OnBeginHeaders(const nghttp2_frame* frame) {
  if (role_ != Role::Server || frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  streams_[frame->hd.stream_id] = std::make_shared<StreamState>(frame->hd.stream_id, ex_, pool_);
  return 0;
}

int Session::OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamState* st = find(frame->hd.stream_id);
  if (st == nullptr || st->HeadDone) return 0;  // trailers are not looked at
  if (name.empty() || name[0] != ':') {
    st->Headers.push_back({std::string(name), std::string(value)});
  } else if (role_ == Role::Server) {
    if (name == ":method")
      st->Method = value;
    else if (name == ":scheme")
      st->Scheme = value;
    else if (name == ":authority")
      st->Authority = value;
    else if (name == ":path")
      st->Path = value;
  } else if (name == ":status") {
    int status = 0;
    for (char c : value) status = status * 10 + (c - '0');  // nghttp2 checked it is three digits
    st->Status = status;
  }
  return 0;
}

int Session::OnFrameRecv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto it = streams_.find(frame->hd.stream_id);
      if (it == streams_.end()) break;
      StreamState& st = *it->second;
      if (!st.HeadDone) {
        if (role_ == Role::Server) {
          st.HeadDone = true;
          toStart_.push_back(it->second);
        } else if (st.Status >= 200) {
          st.HeadDone = true;
        } else {  // an informational answer; the final one follows
          st.Status = 0;
          st.Headers.clear();
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st.InEnded = true;
      st.InWake.Wake();
      break;
    }
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (StreamState* st = find(frame->hd.stream_id)) {
          st->InEnded = true;
          st->InWake.Wake();
        }
      }
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        std::uint64_t token = 0;
        std::memcpy(&token, frame->ping.opaque_data, sizeof token);
        if (auto it = pings_.find(token); it != pings_.end()) {
          it->second->Acked = true;
          it->second->Answered.Wake();
        }
      }
      break;
    case NGHTTP2_GOAWAY:
      goawayReceived_ = true;
      break;
    case NGHTTP2_SETTINGS:
      // The peer acknowledges at once: our first SETTINGS and its acknowledgement are one
      // round trip of the path, measured without a frame of our own.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && roundTrip_.count() == 0 &&
          settingsSent_ != std::chrono::steady_clock::time_point{}) {
        roundTrip_ = std::chrono::steady_clock::now() - settingsSent_;
      }
      break;
    default:
      break;
  }
  return 0;
}

int Session::OnFrameSend(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      settingsSent_ == std::chrono::steady_clock::time_point{}) {
    settingsSent_ = std::chrono::steady_clock::now();
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  StreamState* st = find(frame->hd.stream_id);
  if (st == nullptr) return 0;
  st->OutEndSent = true;
  // The answer is complete and nobody will read the rest of the request: tell the peer to
  // stop sending it (RFC 9113 section 8.1).
  if (role_ == Role::Server && st->HandlerDone && !st->InEnded) toResetNoError_.push_back(st->Id);
  return 0;
}

int Session::OnDataChunk(std::int32_t streamId, const std::uint8_t* data, std::size_t len) {
  received_ += len;
  StreamState* st = find(streamId);
  if (st == nullptr || st->InDiscarding) {
    toConsume_.emplace_back(streamId, len);
    return 0;
  }
  st->In.Append(data, len);
  st->InWake.Wake();
  return 0;
}

int Session::OnStreamClose(std::int32_t streamId, std::uint32_t code) {
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return 0;
  auto st = std::move(it->second);
  streams_.erase(it);
  st->Closed = true;
  releaseWindow(*st);
  if (code != NGHTTP2_NO_ERROR) {
    st->CloseError = util::Error{std::string("http2: stream reset: ") + nghttp2_http2_strerror(code)};
    // Nobody may read a reset stream's bytes: hand their share of the connection window back
    // now, or it stays taken for as long as the reader (or the session) lives.
    if (!st->In.Empty()) toConsume_.emplace_back(streamId, st->In.Size());
    st->In.Clear();
  } else if (!st->InEnded) {
    st->CloseError = util::Error{"http2: stream closed"};
  }
  st->Out.Clear();
  st->InWake.Wake();
  st->OutWake.Wake();
  if (code != NGHTTP2_NO_ERROR) {
    breakStream(*st, true);
  } else if (!st->InEnded || !st->OutEndSent) {
    breakStream(*st, false);
  }
  return 0;
}

std::ptrdiff_t Session::ReadSource(std::int32_t streamId, std::size_t length, std::uint32_t* flags) {
  StreamState* st = find(streamId);
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, st->Out.Size());
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == st->Out.Size() && st->OutEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<std::ptrdiff_t>(n);
  }
  if (n == 0) {
    st->OutDeferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<std::ptrdiff_t>(n);
}

// Called inside the same mem_send as ReadSource for the frame, so the queue still holds the
// bytes ReadSource counted.
int Session::SendData(const nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length) {
  StreamState* st = find(frame->hd.stream_id);
  if (st == nullptr || st->Out.Size() < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (frame->data.padlen > 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // we never ask for padding
  constexpr std::size_t kFrameHeader = 9;
  // All of the frame or none of it: the batch grows before anything goes in.
  const std::size_t need = out_.size() + kFrameHeader + length;
  if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
  out_.insert(out_.end(), framehd, framehd + kFrameHeader);
  const std::size_t at = out_.size();
  out_.resize(at + length);
  st->Out.Take(out_.data() + at, length);
  st->OutWake.Wake();  // a writer may be waiting for room
  // A full batch goes out before the library packs more frames.
  return out_.size() >= hs::kWriteBatchSize ? NGHTTP2_ERR_PAUSE : 0;
}

// ---- stream operations ----

util::Error Session::submitResponse(StreamState& st) {
  std::string status = std::to_string(st.OutStatus);
  static const std::string kStatus = ":status";
  std::vector<nghttp2_nv> nva;
  nva.reserve(st.OutHeaders.size() + 1);
  nva.push_back(makeNv(kStatus, status));
  for (const auto& h : st.OutHeaders) nva.push_back(makeNv(h.Name, h.Value));
  nghttp2_data_provider prd = dataProvider();
  bool headersOnly = st.OutEnd && st.Out.Empty();
  int rv = nghttp2_submit_response(h2_.get(), st.Id, nva.data(), nva.size(), headersOnly ? nullptr : &prd);
  if (rv != 0) return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  st.OutSubmitted = true;
  return {};
}

util::Result<std::shared_ptr<StreamState>> Session::SubmitRequest(const Http2ClientRequest& req) {
  if (dead_ || !h2_) return connectionClosed();
  if (nghttp2_session_check_request_allowed(h2_.get()) == 0) {
    return util::Error{"http2: connection cannot take new requests"};
  }
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  std::vector<std::string> names;
  names.reserve(req.Headers.size());
  for (const auto& h : req.Headers) names.push_back(lowerCase(h.Name));
  std::vector<nghttp2_nv> nva;
  nva.push_back(makeNv(kMethod, req.Method));
  nva.push_back(makeNv(kScheme, req.Scheme));
  nva.push_back(makeNv(kAuthority, req.Authority));
  nva.push_back(makeNv(kPath, req.Path));
  for (std::size_t i = 0; i < req.Headers.size(); ++i) nva.push_back(makeNv(names[i], req.Headers[i].Value));
  nghttp2_data_provider prd = dataProvider();
  std::int32_t id = nghttp2_submit_request(h2_.get(), nullptr, nva.data(), nva.size(),
                                           req.NoBody ? nullptr : &prd, nullptr);
  if (id < 0) return util::Error{std::string("http2: ") + nghttp2_strerror(id)};
  auto st = std::make_shared<StreamState>(id, ex_, pool_);
  st->OutSubmitted = true;
  st->OutEnd = req.NoBody;
  streams_[id] = st;
  wakeWriter();
  return st;
}

asio::awaitable<util::Error> Session::Ping(std::chrono::steady_clock::duration timeout) {
  auto keepAlive = shared_from_this();
  if (dead_ || !h2_) co_return connectionClosed();
  std::uint64_t token = nextPing_++;
  std::uint8_t opaque[8];
  std::memcpy(opaque, &token, sizeof opaque);
  if (int rv = nghttp2_submit_ping(h2_.get(), NGHTTP2_FLAG_NONE, opaque); rv != 0) {
    co_return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  }
  auto p = std::make_shared<PendingPing>(ex_);
  pings_[token] = p;
  wakeWriter();
  bool stop = co_await p->Answered.WaitFor(timeout);
  pings_.erase(token);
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
  return streams_.size() < limit;
}

std::int32_t Session::SendWindow() const {
  if (dead_ || !h2_) return 0;
  return nghttp2_session_get_remote_window_size(h2_.get());
}

asio::awaitable<util::Result<Http2Response>> Session::AwaitResponse(StreamState& st) {
  for (;;) {
    if (st.HeadDone) co_return Http2Response{st.Status, st.Headers};
    if (st.Closed || dead_) co_return streamError(st);
    // (GCC 12 miscompiles co_await inside an if condition: keep it a statement.)
    bool stop = co_await st.InWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
  }
}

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
    if (buf.size() == 0) co_return std::size_t{0};
    if (st.InEnded) co_return util::Error{asio::error::eof};
    if (st.Closed || dead_) co_return streamError(st);
    // (GCC 12 miscompiles co_await inside an if condition: keep it a statement.)
    bool stop = co_await st.InWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
  }
}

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
  st.In.Unpin();
  if (k > 0 && !dead_) {
    consume(st.Id, k);  // the peer may send this much more
    drained(st, k);
    wakeWriter();
  }
}

void Session::CloseBody(StreamState& st) {
  if (st.InDiscarding) return;
  st.InDiscarding = true;
  std::size_t n = st.In.Size();
  st.In.Clear();
  if (n > 0 && !dead_) {
    consume(st.Id, n);
    wakeWriter();
  }
  st.InWake.Wake();
}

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

asio::awaitable<util::Result<std::size_t>> Session::WriteBody(StreamState& st, asio::const_buffer buf) {
  if (auto err = writeError(st)) co_return err;
  st.Out.Append(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  while (st.Out.Size() > hs::kStreamSendQueue) {
    if (auto err = Flush(st)) co_return err;
    bool stop = co_await st.OutWake.Wait();
    if (stop) co_return util::Error{asio::error::operation_aborted};
    if (auto err = writeError(st)) co_return err;
  }
  co_return buf.size();
}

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
      st.Out.Unpin();
      return err;
    }
  }
  if (!st.Out.Commit(n)) {  // cleared under the room: the stream was reset or closed
    if (auto err = writeError(st)) return err;
    return util::Error{"http2: stream was reset"};
  }
  if (n == 0) return {};
  return Flush(st);
}

util::Error Session::Flush(StreamState& st) {
  if (dead_ || st.Closed) return streamError(st);
  if (st.OutReset) return util::Error{"http2: stream was reset"};
  if (!st.OutSubmitted) {
    if (auto err = submitResponse(st)) return err;
  } else if (st.OutDeferred) {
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
  st.OutEnd = true;
  return Flush(st);
}

util::Error Session::Reset(StreamState& st, std::uint32_t code) {
  if (st.OutReset || st.Closed || dead_) return {};
  st.OutReset = true;
  st.Out.Clear();
  int rv = nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, st.Id, code);
  wakeWriter();
  st.OutWake.Wake();
  if (rv != 0) return util::Error{std::string("http2: ") + nghttp2_strerror(rv)};
  return {};
}

void Session::EndHandler(StreamState& st) {
  st.HandlerDone = true;
  if (!st.OutReset && !st.OutEnd && !st.Closed && !dead_) Finish(st);
  CloseBody(st);
  if (st.OutEndSent && !st.InEnded && !st.Closed && !dead_) {
    nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, st.Id, NGHTTP2_NO_ERROR);
    wakeWriter();
  }
}

}  // namespace bridge::http2::detail
