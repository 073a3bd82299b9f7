#include "http2/message_conn.hpp"

#include "http2/pool.hpp"
#include "http2/transport.hpp"
#include "keepalive/keepalive.hpp"
#include "task/task.hpp"
#include "util/format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace bridge::http2 {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLoopServerFailure = "Error in Http2Conn::LoopServer %v; stack: %v";
// No peer of ours sends more than one oversized frame per body (a frame is at most half a
// MiB, Base64 makes it 4/3 of that); far larger bodies are refused rather than buffered.
constexpr std::size_t kMaxBodySize = 16 << 20;

util::Error closedError() { return util::Error{"connection closed"}; }

// Reads a body to its end, refusing one above kMaxBodySize.
asio::awaitable<util::Result<std::string>> readBody(Http2BodyReader& body) {
  std::string all;
  std::vector<char> buf(16 << 10);
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buf));
    if (!n) {
      if (util::IsEof(n.error())) co_return all;
      co_return n.error();
    }
    if (all.size() + *n > kMaxBodySize) co_return util::Error{"http2: body too large"};
    all.append(buf.data(), *n);
  }
}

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

Http2Conn::Http2Conn(asio::any_io_executor ex, Http2ConnTimings timings)
    : ex_(ex),
      timings_(timings),
      logger_(std::make_shared<log::BridgeLogger>()),
      bufferMutex_(ex),
      readable_(ex) {}

Http2Conn::~Http2Conn() = default;

void Http2Conn::InitClientConnection() {
  typ_ = "http2-client";
  *logger_ = log::ConnectionLogger(typ_, id_);
}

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

std::string Http2Conn::Id() const { return util::Sprintf("%s:%s", typ_, id_); }

void Http2Conn::AddWithTags(const conn::Tags& tags) {
  for (const auto& [name, value] : tags) *logger_ = logger_->With(name, value);
}

asio::awaitable<util::Error> Http2Conn::ReadHeadersAndPipeRingBuffer(int) { co_return util::Error{}; }

util::Error Http2Conn::Close() {
  setClosed();
  return {};
}

void Http2Conn::setClosed() {
  isClosed_ = true;
  wakeReaders();
}

void Http2Conn::wakeReaders() { readable_.Wake(); }

asio::awaitable<util::Result<std::size_t>> Http2Conn::Read(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  for (;;) {
    if (isClosed_) co_return closedError();
    if (!readBuffer_.empty()) break;
    // A chunk or Close wakes the wait early; the bound keeps the polling rule either way.
    bool cancelled = co_await readable_.WaitFor(timings_.ReadPoll);
    if (cancelled) co_return util::Error{asio::error::operation_aborted};
    if (readBuffer_.empty() && !isClosed_) ++emptyReadPolls_;
  }
  const Chunk& chunk = readBuffer_.front();
  const std::size_t n = std::min(chunk.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), chunk.data(), n);
  // The chunk stays whole at the front, so a larger buffer gets it again from its start.
  if (n < chunk.size()) co_return util::Error{"can not copy from buffer"};
  readBuffer_.pop_front();
  co_return n;
}

util::Error Http2Conn::CloseWrite() {
  writeClosed_ = true;
  return {};
}

asio::awaitable<util::Result<std::size_t>> Http2Conn::Write(asio::const_buffer buf) {
  if (isClosed_) co_return closedError();
  if (writeClosed_) co_return util::Error{"write on a half-closed connection"};
  writeBuffer_.emplace_back(static_cast<const char*>(buf.data()), buf.size());
  co_return buf.size();
}

asio::awaitable<void> Http2Conn::ServeClient(std::shared_ptr<Http2ResponseWriter> w,
                                             std::shared_ptr<Http2Request> r) {
  auto self = shared_from_this();
  struct BodyCloser {
    Http2BodyReader& body;
    ~BodyCloser() { body.Close(); }
  } closeBody{*r->Body};

  auto lock = co_await bufferMutex_.Lock();
  if (!lock) {
    w->Reset();
    co_return;
  }
  // Every failure aborts the poll: its stream is reset and neither list changes.
  auto fail = [&](std::string_view format, const util::Error& err) {
    setClosed();
    logger_->Errorf(format, err);
    w->Reset();
  };

  auto body = co_await readBody(*r->Body);
  if (!body) {
    fail("Can not read HTTP2 body %v", body.error());
    co_return;
  }
  auto received = DecodeBatch(*body);
  if (!received) {
    fail("Can not unmarshal HTTP2 body %v", received.error());
    co_return;
  }
  const auto out = limitBufferBodySize(writeBuffer_, maxBufferBodySize);
  const std::string encoded = EncodeBatch(out.Batch);
  auto wrote = co_await w->Write(asio::buffer(encoded));
  util::Error err = wrote ? w->Finish() : wrote.error();
  if (err) {
    fail("Can not write connection buffer %v", err);
    co_return;
  }
  for (auto& chunk : *received) readBuffer_.push_back(std::move(chunk));
  writeBuffer_.erase(writeBuffer_.begin(), writeBuffer_.begin() + static_cast<std::ptrdiff_t>(out.Taken));
  ++exchanges_;
  if (!received->empty()) wakeReaders();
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

  auto body = co_await readBody(*exchange->Body);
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

Http2Handler ControlRequestRouter(std::shared_ptr<Http2Conn> http2Conn, Http2Handler tunnel) {
  return [http2Conn = std::move(http2Conn), tunnel = std::move(tunnel)](
             std::shared_ptr<Http2ResponseWriter> w, std::shared_ptr<Http2Request> r) {
    if (r->Header(kTunnelRequestHeader) == "true") return tunnel(std::move(w), std::move(r));
    return http2Conn->ServeClient(std::move(w), std::move(r));
  };
}

asio::awaitable<util::Error> ServeMessageConnection(std::shared_ptr<conn::Stream> stream,
                                                    std::shared_ptr<Http2Conn> http2Conn,
                                                    Http2ServerSettings settings, Http2Handler handler,
                                                    std::span<const std::uint8_t> readPastUpgrade) {
  // Also when the service is ended from outside (a cancelled parent resumes it by throwing):
  // a reader of the message connection must not wait for a poll that cannot come.
  struct CloseAtEnd {
    Http2Conn& c;
    ~CloseAtEnd() { c.Close(); }
  } atEnd{*http2Conn};
  Http2Server server(std::move(stream), settings, std::move(handler));
  co_return co_await server.Run(readPastUpgrade);
}

}  // namespace bridge::http2
