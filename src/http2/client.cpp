/*
 * Turns the public client calls into calls on one detail::Session, which the client shares with
 * the stream handles it returns, so a handle keeps the session alive on its own. A failed Init is
 * kept and comes back from Run and Request instead of being thrown from the constructor.
 */
#include "http2/client.hpp"

#include "http2/session.hpp"

namespace bridge::http2 {

namespace asio = boost::asio;

// The body halves are declared first in the class and so built first: they copy the pointers, and
// only the later members move from them. Moving any earlier would leave null for the rest.
Http2ClientStream::Http2ClientStream(std::shared_ptr<detail::Session> session,
                                     std::shared_ptr<detail::StreamState> stream)
    : RequestBody(std::make_shared<Http2BodyWriter>(session, stream)),
      ResponseBody(std::make_shared<Http2BodyReader>(session, stream)),
      session_(std::move(session)),
      stream_(std::move(stream)) {}

asio::awaitable<util::Result<Http2Response>> Http2ClientStream::Response() {
  // Copies in the coroutine frame keep both alive if this handle goes away during the wait.
  auto session = session_;
  auto stream = stream_;
  co_return co_await session->AwaitResponse(*stream);
}

std::int32_t Http2ClientStream::StreamId() const { return stream_->Id; }

Http2Client::Http2Client(std::shared_ptr<conn::Stream> stream, Http2ClientSettings settings)
    : session_(std::make_shared<detail::Session>(detail::Session::Role::Client, std::move(stream))) {
  initError_ = session_->Init(0, settings.StreamWindow, settings.ConnectionWindow);
}

Http2Client::~Http2Client() = default;

asio::awaitable<util::Error> Http2Client::Run() {
  if (initError_) {
    session_->Close();
    co_return initError_;
  }
  auto session = session_;
  co_return co_await session->Run({});
}

void Http2Client::Close() { session_->Close(); }

util::Result<Http2ClientStream> Http2Client::Request(const Http2ClientRequest& req) {
  if (initError_) return initError_;
  auto st = session_->SubmitRequest(req);
  if (!st) return st.error();
  return Http2ClientStream(session_, *st);
}

asio::awaitable<util::Error> Http2Client::Ping(std::chrono::steady_clock::duration timeout) {
  auto session = session_;
  co_return co_await session->Ping(timeout);
}

bool Http2Client::CanTakeNewRequest() const { return !initError_ && session_->CanTakeNewRequest(); }

bool Http2Client::Closed() const { return session_->Dead(); }

std::int32_t Http2Client::SendWindow() const { return session_->SendWindow(); }

}  // namespace bridge::http2
