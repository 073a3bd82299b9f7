/*
 * Forwards the body operations of one HTTP/2 stream to the session that owns the connection. Each
 * handle shares ownership of both the session and the stream's state, and keeps no data of its
 * own. Operations that may wait are coroutines; the others act on the session at once. Dropping a
 * reader closes the incoming body, while dropping a writer does nothing to the stream.
 */
#include "http2/body.hpp"

#include "http2/session.hpp"

namespace bridge::http2 {

namespace asio = boost::asio;

Http2BodyReader::Http2BodyReader(std::shared_ptr<detail::Session> session,
                                 std::shared_ptr<detail::StreamState> stream)
    : session_(std::move(session)), stream_(std::move(stream)) {}

Http2BodyReader::~Http2BodyReader() { Close(); }

asio::awaitable<util::Result<std::size_t>> Http2BodyReader::Read(asio::mutable_buffer buf) {
  // Lives in the coroutine frame, so the session survives a suspended read even if this handle
  // lets go of it meanwhile. Peek, Write and Room do the same.
  auto keep = session_;
  co_return co_await session_->ReadBody(*stream_, buf);
}

asio::awaitable<util::Result<asio::const_buffer>> Http2BodyReader::Peek() {
  auto keep = session_;
  co_return co_await session_->PeekBody(*stream_);
}

void Http2BodyReader::Consume(std::size_t n) { session_->ConsumeBody(*stream_, n); }

util::Error Http2BodyReader::Close() {
  session_->CloseBody(*stream_);
  return {};
}

void Http2BodyReader::SetOnBreak(std::function<void(bool reset)> onBreak) {
  session_->SetOnBreak(*stream_, std::move(onBreak));
}

std::size_t Http2BodyReader::Buffered() const { return stream_->In.Size(); }

Http2BodyWriter::Http2BodyWriter(std::shared_ptr<detail::Session> session,
                                 std::shared_ptr<detail::StreamState> stream)
    : session_(std::move(session)), stream_(std::move(stream)) {}

// Sends neither an end of stream nor a reset, so whoever holds the writer has to call Finish,
// Reset or Abort.
Http2BodyWriter::~Http2BodyWriter() = default;

asio::awaitable<util::Result<std::size_t>> Http2BodyWriter::Write(asio::const_buffer buf) {
  auto keep = session_;
  co_return co_await session_->WriteBody(*stream_, buf);
}

asio::awaitable<void> Http2BodyWriter::Flush() {
  session_->Flush(*stream_);  // a failure shows on the next Write
  // Makes this a coroutine, as the interface asks. Nothing here suspends, but the flush starts
  // only when the result is awaited; FlushNow needs no await.
  co_return;
}
asio::awaitable<util::Result<asio::mutable_buffer>> Http2BodyWriter::Room() {
  auto keep = session_;
  co_return co_await session_->BodyRoom(*stream_);
}

util::Error Http2BodyWriter::Commit(std::size_t n) { return session_->CommitBody(*stream_, n); }

util::Error Http2BodyWriter::FlushNow() { return session_->Flush(*stream_); }
util::Error Http2BodyWriter::Finish() { return session_->Finish(*stream_); }
util::Error Http2BodyWriter::Reset(std::uint32_t code) { return session_->Reset(*stream_, code); }
util::Error Http2BodyWriter::Abort() { return session_->Reset(*stream_, kHttp2InternalError); }
std::size_t Http2BodyWriter::Queued() const { return stream_->Out.Size(); }
// The session is asked too, because a dead connection ends the stream even when neither flag on
// the stream is set.
bool Http2BodyWriter::Closed() const { return stream_->Closed || stream_->OutReset || session_->Dead(); }

}  // namespace bridge::http2
