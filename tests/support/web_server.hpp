#pragma once
// A small HTTP/1.1 origin server on 127.0.0.1 (port chosen by the system) that serves one fixed
// page: GET and HEAD of any path answer 200 with the page, other methods 405. Connections are
// kept alive unless the client asks otherwise. It records every request head it reads, so
// tests can see what a proxy or client in front of it sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bridge::testsupport {

class WebServer {
 public:
  // Serves from ex's context while it runs; stops accepting when destroyed.
  WebServer(const boost::asio::any_io_executor& ex, std::string page);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t Port() const;
  std::string Url(const std::string& path = "/") const;  // "http://127.0.0.1:<port><path>"
  const std::string& Page() const;

  // Safe to call from any thread while the server runs on another.
  std::vector<std::string> RequestHeads() const;  // each head up to its blank line, in order
  int Connections() const;                        // connections accepted so far

  struct State;  // shared with the server's coroutines

 private:
  std::shared_ptr<State> state_;
};

// A GET of the server's page as a forward proxy receives it (absolute URL), asking for the
// connection to close after the answer.
std::string ProxyGetRequest(const WebServer& web);

// One forward-proxy exchange through a proxy on 127.0.0.1:port, the way curl does it: the
// request, the answer up to the end of answerEnd, then our side ends; what the proxy sends after
// that is Trailing.
struct ProxyExchange {
  std::string Answer;  // empty or cut short when the answer never reached answerEnd
  std::string Trailing;
  bool EndedByProxy = false;  // the proxy ended its side once ours was over
};
boost::asio::awaitable<ProxyExchange> FetchThroughProxy(std::uint16_t port, std::string request,
                                                        std::string answerEnd);

}  // namespace bridge::testsupport
