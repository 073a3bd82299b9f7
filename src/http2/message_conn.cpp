/*
 * Carries a message connection over HTTP/2 polls: each control request brings a batch of chunks in
 * its body and takes queued outgoing chunks back in its response. Write only queues data, which
 * leaves when ServeClient answers a poll; ServeClient in turn fills the list that Read drains, one
 * chunk per call. Closing, whether by Close, a failed poll or the end of the HTTP/2 service, sets
 * one flag that wakes readers and makes Read and Write return errors.
 */
#include "http2/message_conn.hpp"

#include "util/format.hpp"

#include <algorithm>
#include <cstring>

namespace bridge::http2 {

namespace asio = boost::asio;

namespace {

util::Error closedError() { return util::Error{"connection closed"}; }

}  // namespace

// Collects the body in pieces of up to 16 KiB until EOF, which is the success exit; other read
// errors are passed on.
asio::awaitable<util::Result<std::string>> ReadMessageBody(Http2BodyReader& body) {
  std::string all;
  std::vector<char> buf(16 << 10);
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buf));
    if (!n) {
      if (util::IsEof(n.error())) co_return all;
      co_return n.error();
    }
    // Tested before appending, so the string never grows past the limit; a body of exactly
    // kMaxMessageBody bytes is accepted.
    if (all.size() + *n > kMaxMessageBody) co_return util::Error{"http2: body too large"};
    all.append(buf.data(), *n);
  }
}

Http2Conn::Http2Conn(asio::any_io_executor ex, Http2ConnTimings timings)
    : ex_(ex),
      timings_(timings),
      logger_(std::make_shared<log::BridgeLogger>()),
      bufferMutex_(ex),
      readable_(ex) {}

Http2Conn::~Http2Conn() = default;

// Assigning through logger_ replaces the logger's whole value, so tags added by AddWithTags before
// this call are lost.
void Http2Conn::InitClientConnection() {
  typ_ = "http2-client";
  *logger_ = log::ConnectionLogger(typ_, id_);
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
  // Holds a reference so the object outlives the waits below, even if the caller drops its own.
  auto self = shared_from_this();
  for (;;) {
    // Tested before the list, so chunks still queued at Close are not returned.
    if (isClosed_) co_return closedError();
    if (!readBuffer_.empty()) break;
    // A chunk or Close wakes the wait early; the bound keeps the polling rule either way.
    bool cancelled = co_await readable_.WaitFor(timings_.ReadPoll);
    if (cancelled) co_return util::Error{asio::error::operation_aborted};
    // Counts only waits that ended with nothing to deliver on an open connection.
    if (readBuffer_.empty() && !isClosed_) ++emptyReadPolls_;
  }
  const Chunk& chunk = readBuffer_.front();
  const std::size_t n = std::min(chunk.size(), buf.size());
  // An empty chunk skips the copy and is returned as a successful read of 0 bytes.
  if (n > 0) std::memcpy(buf.data(), chunk.data(), n);
  // The chunk stays whole at the front, so a larger buffer gets it again from its start.
  if (n < chunk.size()) co_return util::Error{"can not copy from buffer"};
  readBuffer_.pop_front();
  co_return n;
}

util::Error Http2Conn::CloseWrite() {
  // Stops only new writes: Read goes on, and chunks already queued still leave with later polls.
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

  // Held across the awaits below so that polls run one at a time; a second one could otherwise
  // send the same front chunks again.
  auto lock = co_await bufferMutex_.Lock();
  if (!lock) {
    w->Reset();
    co_return;
  }
  // Every failure aborts the poll: its stream is reset and neither list changes.
  auto fail = [&](std::string_view format, const util::Error& err) {
    // Closing first ends pending reads and refuses later writes, so one failed poll ends the whole
    // connection.
    setClosed();
    logger_->Errorf(format, err);
    w->Reset();
  };

  auto body = co_await ReadMessageBody(*r->Body);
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
  // Runs only once the response has finished, so readers never see chunks from an aborted poll.
  for (auto& chunk : *received) readBuffer_.push_back(std::move(chunk));
  // Write may append while the response is being sent, so only the count taken is erased from the
  // front: with 5 queued, 3 taken and 2 added meanwhile, 4 remain.
  writeBuffer_.erase(writeBuffer_.begin(), writeBuffer_.begin() + static_cast<std::ptrdiff_t>(out.Taken));
  ++exchanges_;
  if (!received->empty()) wakeReaders();
}

bool IsTunnelRequest(const Http2Request& r) { return r.Header(kTunnelRequestHeader) == "true"; }

// The returned handler shares ownership of the connection, keeping it alive as long as the handler
// exists.
Http2Handler ControlRequestRouter(std::shared_ptr<Http2Conn> http2Conn, Http2Handler tunnel) {
  return [http2Conn = std::move(http2Conn), tunnel = std::move(tunnel)](
             std::shared_ptr<Http2ResponseWriter> w, std::shared_ptr<Http2Request> r) {
    if (IsTunnelRequest(*r)) return tunnel(std::move(w), std::move(r));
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
  // Declared after atEnd, so the server is destroyed before the connection is closed.
  Http2Server server(std::move(stream), settings, std::move(handler));
  co_return co_await server.Run(readPastUpgrade);
}

}  // namespace bridge::http2
