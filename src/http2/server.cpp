/*
 * Serves HTTP/2 requests on one held stream by putting a server-role session on it and running one
 * coroutine per request. The constructor prepares the session and registers a starter; Run then
 * does any TLS handshake and hands control to the session's loop. For each request the starter
 * spawns serveOne, which copies the received head into a request, pairs it with a response writer
 * on the same stream state, and awaits the handler. Both handles share that state with the
 * session.
 */
#include "http2/server.hpp"

#include "conn/streams.hpp"
#include "http2/session.hpp"
#include "http2/tls.hpp"
#include "task/task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace bridge::http2 {

namespace asio = boost::asio;

namespace {

// The shared pointers are taken by value so that the coroutine frame keeps session, stream state
// and handler alive across suspensions.
asio::awaitable<void> serveOne(std::shared_ptr<detail::Session> session,
                               std::shared_ptr<detail::StreamState> st,
                               std::shared_ptr<const Http2Handler> handler) {
  auto req = std::make_shared<Http2Request>();
  req->Method = st->Method;
  req->Scheme = st->Scheme;
  req->Authority = st->Authority;
  req->Path = st->Path;
  req->Headers = st->Headers;
  req->Body = std::make_shared<Http2BodyReader>(session, st);
  auto w = std::make_shared<Http2ResponseWriter>(session, st);
  co_await (*handler)(w, req);
  // Not reached when the handler throws; the completion callback in the constructor ends the
  // request then.
  session->EndHandler(*st);
}

// The TLS session the connection runs on, when it runs on one we made.
conn::TlsStream* tlsUnder(conn::Stream* stream) {
  if (auto* tls = dynamic_cast<conn::TlsStream*>(stream)) return tls;
  if (auto* c = dynamic_cast<conn::Conn*>(stream))
    return dynamic_cast<conn::TlsStream*>(c->GetRawConnection().get());
  return nullptr;
}

}  // namespace

util::Error Http2ResponseWriter::SetHeader(std::string name, std::string value) {
  if (stream_->OutSubmitted) return util::Error{"http2: headers already sent"};
  // HTTP/2 field names must be lower case. The unsigned char parameter keeps bytes above 127 from
  // reaching tolower as negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  stream_->OutHeaders.push_back({std::move(name), std::move(value)});
  return {};
}

util::Error Http2ResponseWriter::SetStatus(int status) {
  if (stream_->OutSubmitted) return util::Error{"http2: headers already sent"};
  if (status < 100 || status > 999) return util::Error{"http2: invalid status"};
  stream_->OutStatus = status;
  return {};
}

bool Http2ResponseWriter::HeadersSent() const { return stream_->OutSubmitted; }

Http2Server::Http2Server(std::shared_ptr<conn::Stream> stream, Http2ServerSettings settings,
                         Http2Handler handler)
    : stream_(stream),
      session_(std::make_shared<detail::Session>(detail::Session::Role::Server, std::move(stream))) {
  initError_ = session_->Init(settings.MaxConcurrentStreams);
  auto shared = std::make_shared<const Http2Handler>(std::move(handler));
  // The session stores this starter, so a shared pointer here would form a cycle and neither would
  // be freed.
  std::weak_ptr<detail::Session> weak = session_;
  session_->SetRequestStarter([weak, shared](std::shared_ptr<detail::StreamState> st) {
    auto session = weak.lock();
    if (!session) return;
    // A handler that throws aborts its request; the connection and its other streams go on.
    asio::co_spawn(session->Executor(), serveOne(session, st, shared),
                   task::OnTaskEnd({"Error in HTTP/2 handler %v; stack: %v", "HTTP/2 handler", nullptr},
                                   [session, st](const std::exception_ptr& failure) {
                                     if (!failure) return;
                                     // Reset comes before EndHandler, which would otherwise finish
                                     // the partial answer as if it were complete.
                                     session->Reset(*st, kHttp2InternalError);
                                     session->EndHandler(*st);
                                   }));
  });
}

Http2Server::~Http2Server() = default;

asio::awaitable<util::Error> Http2Server::Run(std::span<const std::uint8_t> readPastUpgrade) {
  // The constructor cannot return Init's error, so it surfaces here.
  if (initError_) {
    session_->Close();
    co_return initError_;
  }
  // The local copy keeps the session alive across the awaits below.
  auto session = session_;
  if (auto* tls = tlsUnder(stream_.get())) {
    auto err = co_await tls->Handshake();
    // Version and cipher suite are settled by the handshake, so the check has to follow it.
    if (!err) err = CheckHttp2Tls(tls->NativeHandle());
    if (err) {
      session->Close();
      co_return err;
    }
  }
  co_return co_await session->Run(readPastUpgrade);
}

void Http2Server::Close() { session_->Close(); }
void Http2Server::GoAway() { session_->GoAway(); }
// With 1000 body bytes received and 600 handed back, this gives 400.
std::size_t Http2Server::UnconsumedBytes() const { return session_->Unconsumed(); }
std::size_t Http2Server::ReceivedBytes() const { return session_->Received(); }

void Http2Server::CountBytes(std::shared_ptr<health::ByteCounts> counts) {
  session_->CountBytes(std::move(counts));
}

}  // namespace bridge::http2
