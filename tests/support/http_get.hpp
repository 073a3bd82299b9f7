#pragma once
// One plain HTTP/1.1 GET against a loopback listener, bounded: what a supervisor's probe or a
// metrics scraper does.

#include "util/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace bridge::testsupport {

struct HttpAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// Runs on an event loop of its own; fails when the listener cannot be reached, answers
// something that is not HTTP, or takes longer than timeout.
util::Result<HttpAnswer> HttpGet(const boost::asio::ip::tcp::endpoint& at, const std::string& target,
                                 std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

}  // namespace bridge::testsupport
