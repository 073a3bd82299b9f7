#pragma once
// The application of the private network that the tunnels reach: a sink, a source, a greeter,
// and a plain HTTP/1.1 server, every byte it receives checked.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bridge::bench {

// What a connection to the application asks of it, in its first 24 bytes.
enum class AppMode : std::uint64_t {
  Sink = 1,    // reads Bytes pattern bytes, checks them, answers 'K' (or 'F'), reads to the end
  Source = 2,  // sends Bytes pattern bytes, shuts down its sending side, reads to the end
  Greet = 3,   // sends 'H' at once, then reads to the end (an idle tunnel; a first byte)
};
// A connection that starts with "GET " or "POST " instead carries plain HTTP/1.1 requests,
// kept alive, whose target (origin or absolute form) is /<seed>/<bytes>: a GET is answered
// with that many pattern bytes (Content-Length), a POST's body of that many bytes is checked
// and answered with the body "K" (or "F", and the connection closes).

// What the benchmark reads from a request's or an answer's head.
struct HttpHead {
  bool Post = false;
  int Status = 0;  // of an answer
  std::uint64_t Seed = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t ContentLength = 0;
};
HttpHead ParseHttpHead(const std::string& head);
struct AppHeader {
  AppMode Mode = AppMode::Sink;
  std::uint64_t Seed = 0;
  std::uint64_t Bytes = 0;
};
inline constexpr std::size_t kAppHeaderSize = 24;
void EncodeHeader(const AppHeader& h, std::uint8_t out[kAppHeaderSize]);

// A TCP listener on 127.0.0.1 serving AppModes.
class Application {
 public:
  explicit Application(boost::asio::io_context& io);
  std::uint16_t Port() const;
  // Connections whose bytes did not match.
  int Failures() const { return failures_->load(); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<int>> failures_;
};

}  // namespace bridge::bench
