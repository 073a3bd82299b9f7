// What nghttp2 calls: the C callbacks, the session set-up that registers them, and the
// bookkeeping each of them does.
#include "http2/session.hpp"

#include "conn/data_plane.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bridge::http2::detail {

namespace asio = boost::asio;
namespace hs = data_plane;

namespace {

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

}  // namespace

nghttp2_data_provider DataProvider() {
  nghttp2_data_provider prd{};
  prd.source.ptr = nullptr;  // the stream id is all the callback needs
  prd.read_callback = readSource;
  return prd;
}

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
  if (bytes_) bytes_->ToApplication.fetch_add(len, std::memory_order_relaxed);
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
  if (bytes_) bytes_->ToCloud.fetch_add(length, std::memory_order_relaxed);
  st->OutWake.Wake();  // a writer may be waiting for room
  // A full batch goes out before the library packs more frames.
  return out_.size() >= hs::kWriteBatchSize ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace bridge::http2::detail
