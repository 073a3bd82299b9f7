// The two loops that drive a session: the reader feeds nghttp2, the writer drains it in
// batched writes.
#include "http2/session.hpp"

#include "conn/data_plane.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <nghttp2/nghttp2.h>

namespace bridge::http2::detail {

namespace asio = boost::asio;
namespace hs = data_plane;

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

}  // namespace bridge::http2::detail
