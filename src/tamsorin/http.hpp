#pragma once
// The HTTP client under the REST calls: libcurl with a default client's behaviour, run on a
// small pool of its own threads so that the event loop never waits for the network.

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace bridge::tamsorin::http {

struct Request {
  std::string Method;  // "GET", "POST" or "PUT"
  std::string Url;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Body;                  // empty: no content
};

struct Response {
  // An answer's head arrived. False when the exchange failed: the URL, name resolution,
  // connection, TLS (an untrusted certificate too), the protocol, too many redirects.
  bool Answered = false;
  long Status = 0;
  std::string Body;
  // Set when the answer's head arrived but its body could not be read to its end.
  util::Error BodyError;
  // Why the exchange failed; kept for tests, never logged (the callers stay silent).
  util::Error ExchangeError;
};

// Blocking: one exchange on a new easy handle. Follows up to 10 redirects, uses the proxy
// environment variables except for loopback hosts, and verifies the server against the same
// trust roots as every other TLS connection of the program (platform::TrustSystemRoots, so
// SSL_CERT_FILE counts).
Response Perform(const Request& request);

// Perform on the worker pool; resumes on the caller's executor.
boost::asio::awaitable<Response> Send(Request request);

}  // namespace bridge::tamsorin::http
