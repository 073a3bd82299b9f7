// The polling side of Http2Conn (the bridge server's, used by the simulator and the tests): a PUT
// exchange per tick over the client connection the pool holds for the bridge connection.

#include "http2/message_conn.hpp"
#include "http2/polling/pool.hpp"
#include "http2/polling/transport.hpp"
#include "keepalive/keepalive.hpp"
#include "task/task.hpp"
#include "util/format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace bridge::http2 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLoopServerFailure = "Error in Http2Conn::LoopServer %v; stack: %v";

// The URL the peer's HTTP client would refuse to parse: a host with blanks or control bytes.
util::Error checkHost(const std::string& url, std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#') {
      return util::Error{
          util::Sprintf("parse %q: invalid character %q in host name", url, std::string(1, c))};
    }
  }
  return {};
}

}  // namespace

util::Error Http2Conn::InitServerConnection(std::shared_ptr<Http2Transport> httpClient,
                                            std::shared_ptr<ConnectionPool> pool,
                                            std::shared_ptr<conn::Conn> tcpConn, std::string connectionId,
                                            const log::Fields&) {
  typ_ = "http2-server";
  *logger_ = log::ConnectionLogger(typ_, connectionId);
  httpClient_ = std::move(httpClient);
  connPool_ = std::move(pool);
  tcpConn_ = std::move(tcpConn);
  connectionId_ = std::move(connectionId);
  isClosed_ = false;
  // LoopServer logs its own failures; nothing can escape it for the handler to log.
  asio::co_spawn(ex_, LoopServer(),
                 task::OnTaskEnd({std::string(kLoopServerFailure), "Http2Conn::LoopServer", nullptr}));
  return {};
}

asio::awaitable<util::Error> Http2Conn::TickServer() {
  auto self = shared_from_this();
  auto lock = co_await bufferMutex_.Lock();
  if (!lock) co_return lock.error();

  const bool registered = co_await connPool_->HasConnection(connectionId_);
  if (!registered) {
    auto* socket = tcpConn_->GetRawTCPConnection();
    util::Error err = socket ? keepalive::KeepAlive(*socket) : util::Error{"keep-alive: no TCP connection"};
    if (err) {
      setClosed();
      co_return err;
    }
    tcpConn_->SetDeadline(conn::Deadline{});
    // A failed registration shows as a failed request below.
    co_await connPool_->AddConnection(tcpConn_, connectionId_);
  }

  const auto out = limitBufferBodySize(writeBuffer_, maxBufferBodySize);
  std::string encoded = EncodeBatch(out.Batch);

  const std::string url = "https://" + connectionId_;
  if (auto err = checkHost(url, connectionId_)) {
    logger_->Errorf("Can not make request %v", err);
    setClosed();
    co_return err;
  }
  Http2ClientRequest req;
  req.Method = "PUT";
  req.Scheme = "https";
  req.Authority = connectionId_;
  req.Path = "/";

  auto exchange = co_await httpClient_->RoundTrip(std::move(req), std::move(encoded));
  if (!exchange) {
    util::Error err{util::Sprintf("Put %q: %v", url, exchange.error())};
    logger_->Errorf("Can not send request %v", err);
    setClosed();
    co_return err;
  }
  servedBy_ = exchange->ClientConn;
  hadClient_ = true;

  auto body = co_await ReadMessageBody(*exchange->Body);
  auto received = body ? DecodeFirstBatch(*body) : util::Result<std::vector<Chunk>>(body.error());
  exchange->Body->Close();
  if (!received) {
    setClosed();
    logger_->Errorf("Can not decode HTTP2 body %v", received.error());
    co_return received.error();
  }
  for (auto& chunk : *received) readBuffer_.push_back(std::move(chunk));
  writeBuffer_.erase(writeBuffer_.begin(), writeBuffer_.begin() + static_cast<std::ptrdiff_t>(out.Taken));
  ++exchanges_;
  if (!received->empty()) wakeReaders();
  co_return util::Error{};
}

asio::awaitable<util::Error> Http2Conn::LoopServer() {
  auto self = shared_from_this();
  std::exception_ptr failure;
  util::Error result;
  try {
    asio::steady_timer pause(ex_);
    while (!isClosed_) {
      auto err = co_await TickServer();
      if (err) {
        logger_->Infof("HTTP2 connection closed %v", err);
        result = err;
        break;
      }
      pause.expires_after(timings_.PollInterval);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      // No poll can follow once the HTTP/2 connection is gone; a waiting reader must not
      // wait for one.
      if (auto cc = servedBy_.lock(); hadClient_ && (!cc || cc->Closed()) && !isClosed_) {
        result = util::Error{"http2: client connection closed"};
        logger_->Infof("HTTP2 connection closed %v", result);
        setClosed();
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    task::LogTaskFailure(nullptr, kLoopServerFailure, "Http2Conn::LoopServer", failure);
    result = util::Error{util::FailureText(failure)};
  }
  co_return result;
}

}  // namespace bridge::http2
