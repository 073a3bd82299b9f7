#pragma once
// An HTTP/2 server serving one stream connection we already hold (we dialled it; the peer
// speaks HTTP/2 as client). Each request runs its handler in a coroutine of its own on the
// connection's executor, so requests of one connection run concurrently.

#include "conn/conn.hpp"
#include "http2/body.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace bridge::health {
struct ByteCounts;
}

namespace bridge::http2 {

struct Http2Request {
  std::string Method;
  std::string Scheme;
  std::string Authority;
  std::string Path;
  Http2Headers Headers;  // regular headers, names in lower case, in arrival order
  std::shared_ptr<Http2BodyReader> Body;

  // First value of a header, name matched without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const { return FindHttp2Header(Headers, name); }
};

// The answer to one request. Status 200 and the headers set so far go out with the first
// flushed bytes, or with Finish. A handler that returns without Finish or Reset has its
// answer finished for it.
class Http2ResponseWriter final : public Http2BodyWriter {
 public:
  using Http2BodyWriter::Http2BodyWriter;
  // Adds an answer header; fails once the headers went out.
  util::Error SetHeader(std::string name, std::string value);
  util::Error SetStatus(int status);
  bool HeadersSent() const;
};

using Http2Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Http2ResponseWriter>,
                                                                std::shared_ptr<Http2Request>)>;

// Shared read-only by every connection of one server configuration.
struct Http2ServerSettings {
  // SETTINGS_MAX_CONCURRENT_STREAMS; 0 means 250.
  std::uint32_t MaxConcurrentStreams = 0;
};

class Http2Server {
 public:
  Http2Server(std::shared_ptr<conn::Stream> stream, Http2ServerSettings settings, Http2Handler handler);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // On a TLS stream (a conn::TlsStream, or a Conn whose raw connection is one) the handshake
  // runs first and a session HTTP/2 must not run on (RFC 7540 section 9.2: below TLS 1.2, or
  // a TLS 1.2 cipher suite of appendix A) is refused: the stream is closed and Run returns
  // the reason.
  // Serves the connection until the peer closes it, a GOAWAY either way has left no stream
  // running, a protocol error occurs, or Close is called; then closes the stream.
  // readPastUpgrade are bytes of the connection read before (behind a control message); they
  // are served first and must stay valid until Run has started. Returns why the connection
  // ended: empty for an orderly end, else the failure. Handlers still running afterwards see
  // their operations fail.
  boost::asio::awaitable<util::Error> Run(std::span<const std::uint8_t> readPastUpgrade = {});
  // Ends Run from another coroutine on the connection's executor.
  void Close();
  // Sends GOAWAY: no new requests; Run ends once the running ones have ended.
  void GoAway();
  // Request body bytes received on this connection and not yet handed back to the peer's
  // flow-control window (neither read by a handler nor dropped): 0 once every stream's bytes
  // are accounted for, whatever became of the streams.
  std::size_t UnconsumedBytes() const;
  // Request body bytes received on this connection so far.
  std::size_t ReceivedBytes() const;
  // Counts the body bytes of this connection's streams each way into counts.
  void CountBytes(std::shared_ptr<health::ByteCounts> counts);

 private:
  std::shared_ptr<conn::Stream> stream_;
  std::shared_ptr<detail::Session> session_;
  util::Error initError_;
};

}  // namespace bridge::http2
