#pragma once
// An HTTP/2 client session over a stream connection we already hold (the polling role of
// the message connection runs on it). Streamed request bodies, streamed response bodies,
// PING with an acknowledgement time-out, and the "can it take one more request" judgement a
// connection pool needs.

#include "conn/conn.hpp"
#include "http2/body.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace bridge::http2 {

struct Http2ClientRequest {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;
  std::string Path = "/";
  Http2Headers Headers;  // names are sent in lower case
  // No body: the request ends with its headers and RequestBody only fails.
  bool NoBody = false;
};

struct Http2Response {
  int Status = 0;
  Http2Headers Headers;
};

// One exchange. Write the body through RequestBody (Finish ends it), then await Response
// and read ResponseBody, or do both at once from two coroutines.
class Http2ClientStream {
 public:
  Http2ClientStream(std::shared_ptr<detail::Session> session, std::shared_ptr<detail::StreamState> stream);

  // Waits for the final response headers; an error when the stream was reset or the
  // connection ended before they came.
  boost::asio::awaitable<util::Result<Http2Response>> Response();
  std::int32_t StreamId() const;

  std::shared_ptr<Http2BodyWriter> RequestBody;
  std::shared_ptr<Http2BodyReader> ResponseBody;

 private:
  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<detail::StreamState> stream_;
};

// Flow-control windows the client announces; 0 takes the defaults of settings.hpp. A load
// generator that must not be what limits a transfer opens them wide.
struct Http2ClientSettings {
  std::int32_t StreamWindow = 0;
  std::int32_t ConnectionWindow = 0;
};

class Http2Client {
 public:
  explicit Http2Client(std::shared_ptr<conn::Stream> stream, Http2ClientSettings settings = {});
  ~Http2Client();
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  // Drives the connection (the preface and SETTINGS go out first) until the peer closes it,
  // a protocol error occurs, or Close is called; then closes the stream. Run it in a
  // coroutine of its own; requests may be started before it runs.
  boost::asio::awaitable<util::Error> Run();
  void Close();

  // Starts a request; its headers go out at once.
  util::Result<Http2ClientStream> Request(const Http2ClientRequest& req);
  // Sends a PING and waits for its acknowledgement; fails on time-out or when the
  // connection ends first.
  boost::asio::awaitable<util::Error> Ping(std::chrono::steady_clock::duration timeout);
  // Not closed, no GOAWAY either way, stream ids left, and fewer active streams than the
  // peer allows.
  bool CanTakeNewRequest() const;
  bool Closed() const;
  // Bytes of request bodies the peer lets this connection send now (its connection-level
  // flow-control window); 0 once closed. A window that never comes back whole after streams
  // ended means the peer leaks it.
  std::int32_t SendWindow() const;

 private:
  std::shared_ptr<detail::Session> session_;
  util::Error initError_;
};

}  // namespace bridge::http2
