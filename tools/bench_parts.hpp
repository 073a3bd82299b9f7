#pragma once
// Pieces of the tunnel benchmark that play the outside world around the built bridge_client:
// the application it reaches (a sink, a source, a greeter), byte streams every byte of which
// is checked, the plain TLS relay of the anchors, and readings of a process from /proc.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bridge::bench {

// The bytes of stream `seed`: a function of the position alone, so a piece lost, repeated or
// moved shows at the first byte that differs.
void FillPattern(std::uint64_t seed, std::uint64_t at, std::uint8_t* dst, std::size_t n);

class PatternCheck {
 public:
  explicit PatternCheck(std::uint64_t seed) : seed_(seed) {}
  // False from the first byte that is not the one expected at its position on.
  bool Check(const std::uint8_t* p, std::size_t n);
  bool Ok() const { return ok_; }
  std::uint64_t Seen() const { return at_; }

 private:
  std::uint64_t seed_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
  std::vector<std::uint8_t> expected_;
};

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

// The application of the private network: a TCP listener on 127.0.0.1 serving AppModes.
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

// The plain TLS relay of the anchors: TLS (the test CA's certificate) in, TCP to target out,
// on an event loop of its own so that its CPU time can be read apart.
class TlsRelay {
 public:
  TlsRelay(boost::asio::io_context& io, std::uint16_t target);
  std::uint16_t Port() const;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

// From /proc: CPU time (user + system) and resident memory.
struct ProcSample {
  double CpuSeconds = 0;
  std::int64_t RssKiB = 0;
};
ProcSample ReadProc(pid_t pid);
// CPU time of one thread of this process.
double ThreadCpuSeconds(pid_t tid);

}  // namespace bridge::bench
