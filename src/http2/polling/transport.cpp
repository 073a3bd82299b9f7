/*
 * Sends requests over clients found in the pool, and builds those clients when the pool registers
 * a bridge connection. A request's authority becomes an address, the address a client, and the
 * client a stream; the body is written and finished before the response head is awaited.
 */
#include "http2/polling/transport.hpp"

#include "http2/polling/pool.hpp"
#include "task/task.hpp"

#include <boost/asio/co_spawn.hpp>

namespace bridge::http2 {

namespace asio = boost::asio;

// The last colon starts a port unless a "]" follows it, which means it belongs to an IPv6 literal.
std::string RequestAddress(std::string_view authority) {
  const auto colon = authority.rfind(':');
  const bool hasPort =
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
  std::string addr(authority);
  if (!hasPort) addr += ":443";
  return addr;
}

void Http2Transport::SetConnPool(std::weak_ptr<ConnectionPool> pool) { pool_ = std::move(pool); }

util::Result<std::shared_ptr<Http2Client>> Http2Transport::NewClientConn(
    std::shared_ptr<conn::Stream> stream) {
  // Taken first, because the stream is moved away on the next line.
  auto ex = stream->GetExecutor();
  auto cc = std::make_shared<Http2Client>(std::move(stream));
  // A fresh connection can always take a request unless its session could not be made.
  if (!cc->CanTakeNewRequest()) return util::Error{"http2: can not set up client connection"};
  // However the connection ends, by its peer or by a failure escaping Run, the pool hears of
  // it: a connection left in the pool after its task died would take requests forever.
  asio::co_spawn(
      ex, cc->Run(),
      task::OnTaskEnd({"Error in HTTP/2 client connection %v; stack: %v", "Http2Client::Run", nullptr},
                      [ex, cc, pool = pool_](const std::exception_ptr& failure) {
                        // After an exception the client has not ended by itself, so it is closed
                        // here, even if the pool is gone.
                        if (failure) cc->Close();
                        auto p = pool.lock();
                        if (!p) return;
                        // Spawned because this callback can't await, and MarkDead may have to wait
                        // for the pool's lock.
                        asio::co_spawn(ex, p->MarkDead(cc),
                                       task::OnTaskEnd({"Error in ConnectionPool::MarkDead %v; stack: %v",
                                                        "ConnectionPool::MarkDead", nullptr}));
                      }));
  return cc;
}

asio::awaitable<util::Result<Http2Exchange>> Http2Transport::RoundTrip(Http2ClientRequest req,
                                                                       std::string body) {
  auto self = shared_from_this();
  auto pool = pool_.lock();
  if (!pool) co_return util::Error{"http2: no connection pool"};
  auto cc = co_await pool->GetClientConn(req, RequestAddress(req.Authority));
  if (!cc) co_return cc.error();
  auto stream = (*cc)->Request(req);
  if (!stream) co_return stream.error();
  // An empty body skips the write, but Finish still ends the request.
  if (!body.empty()) {
    auto wrote = co_await stream->RequestBody->Write(asio::buffer(body));
    if (!wrote) {
      stream->RequestBody->Reset(kHttp2Cancel);
      co_return wrote.error();
    }
  }
  if (auto err = stream->RequestBody->Finish()) {
    stream->RequestBody->Reset(kHttp2Cancel);
    co_return err;
  }
  auto head = co_await stream->Response();
  if (!head) co_return head.error();
  // The body is handed over unread, for the caller to read and close; the client goes along so
  // that the caller can watch whether it is still open.
  co_return Http2Exchange{std::move(*head), stream->ResponseBody, *cc};
}

}  // namespace bridge::http2
