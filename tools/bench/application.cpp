// The application of the private network: its listener, its modes and its HTTP/1.1 server.
#include "application.hpp"

#include "loop.hpp"
#include "pattern.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bridge::bench {

namespace {

// Big enough that the application never sets the pace.
constexpr std::size_t kAppIo = 256 << 10;

// Reads and discards until the peer closes or fails. serveApp finishes with it so that the socket
// stays open until the peer has taken what was sent.
asio::awaitable<void> drain(tcp::socket& s) {
  std::uint8_t buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Plain HTTP/1.1 requests on one kept-alive connection (see AppMode): the head's target
// names the pattern, a POST's body is checked against it, a GET is answered with it.
asio::awaitable<void> serveHttp(tcp::socket& s, std::string pending,
                                std::shared_ptr<std::atomic<int>> failures) {
  // One buffer per connection, used in turn for head bytes, request bodies and answers.
  std::vector<std::uint8_t> buf(kAppIo);
  for (;;) {
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      // Bounds the memory a head can take: past 64 KiB without a blank line the connection is
      // dropped unanswered.
      if (pending.size() > (64 << 10)) co_return;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      pending.append(reinterpret_cast<const char*>(buf.data()), n);
      end = pending.find("\r\n\r\n");
    }
    const HttpHead head = ParseHttpHead(pending.substr(0, end + 4));
    pending.erase(0, end + 4);
    if (head.Post) {
      PatternCheck check(head.Seed);
      std::uint64_t left = head.ContentLength;
      // Body bytes that came in with the head are checked first. With a length of 1000 and 300
      // bytes pending, early is 300 and left becomes 700; anything beyond the body stays in
      // pending as the start of the next request.
      const std::size_t early = std::min<std::uint64_t>(left, pending.size());
      check.Check(reinterpret_cast<const std::uint8_t*>(pending.data()), early);
      pending.erase(0, early);
      left -= early;
      while (left > 0) {
        // Never asks for more than the body still lacks, so the next request's bytes are not taken
        // for pattern data.
        const std::size_t want = std::min<std::uint64_t>(buf.size(), left);
        auto [ec, got] =
            co_await s.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        check.Check(buf.data(), got);
        left -= got;
      }
      // The content must match, and both the bytes received and the declared length must equal the
      // count in the target. A peer that breaks off early fails on the byte count.
      const bool ok = check.Ok() && check.Seen() == head.Bytes && head.ContentLength == head.Bytes;
      if (!ok) failures->fetch_add(1);
      const std::string answer =
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + (ok ? "K" : "F");
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      // A failed check ends the connection too, as the position in the stream may no longer be the
      // start of a request.
      if (wec || !ok) co_return;
    } else {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.Bytes) + "\r\n\r\n";
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      for (std::uint64_t sent = 0; sent < head.Bytes;) {
        const std::size_t k = std::min<std::uint64_t>(buf.size(), head.Bytes - sent);
        // The pattern is filled from the offset already sent, so the pieces join into one
        // sequence. 600 KiB goes out as 256, 256 and 88 KiB, at offsets 0, 256 and 512 KiB.
        FillPattern(head.Seed, sent, buf.data(), k);
        auto [bec, put] =
            co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::as_tuple(asio::use_awaitable));
        if (bec) co_return;
        sent += put;
      }
    }
  }
}

asio::awaitable<void> serveApp(tcp::socket s, std::shared_ptr<std::atomic<int>> failures) {
  // Lets the one-byte greetings and verdicts leave at once instead of waiting to be merged with
  // later data.
  s.set_option(tcp::no_delay(true));
  std::uint8_t raw[kAppHeaderSize];
  // The first kAppHeaderSize bytes decide the protocol: a binary header, or the start of an HTTP
  // request. An HTTP request must be at least this long in all, or the read keeps waiting.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (std::memcmp(raw, "GET ", 4) == 0 || std::memcmp(raw, "POST ", 5) == 0) {
    // The bytes already read are handed over as pending input, since they belong to the request
    // head.
    co_await serveHttp(s, std::string(reinterpret_cast<const char*>(raw), sizeof raw), failures);
    co_return;
  }
  std::uint64_t h[3];
  // The words are in the machine's own byte order, as EncodeHeader writes them, so both ends must
  // share it. Copying avoids reading raw through a misaligned pointer.
  std::memcpy(h, raw, sizeof h);
  const auto mode = static_cast<AppMode>(h[0]);
  const std::uint64_t seed = h[1], bytes = h[2];
  if (mode == AppMode::Greet) {
    const char hello = 'H';
    co_await asio::async_write(s, asio::buffer(&hello, 1), asio::as_tuple(asio::use_awaitable));
    co_await drain(s);
    co_return;
  }
  std::vector<std::uint8_t> buf(kAppIo);
  if (mode == AppMode::Sink) {
    PatternCheck check(seed);
    // Stops at the announced count without waiting for the peer to end its side, so the peer can
    // keep it open and read the verdict. An early end leaves Seen() short and gives 'F'.
    while (check.Seen() < bytes) {
      const std::size_t want = std::min<std::uint64_t>(buf.size(), bytes - check.Seen());
      auto [rec, got] =
          co_await s.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      check.Check(buf.data(), got);
    }
    const bool ok = check.Ok() && check.Seen() == bytes;
    if (!ok) failures->fetch_add(1);
    const char verdict = ok ? 'K' : 'F';
    co_await asio::async_write(s, asio::buffer(&verdict, 1), asio::as_tuple(asio::use_awaitable));
  } else {
    // Reached for every mode other than Greet and Sink: the application is the sender.
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::size_t k = std::min<std::uint64_t>(buf.size(), bytes - sent);
      FillPattern(seed, sent, buf.data(), k);
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      sent += w;
    }
    boost::system::error_code ignored;
    // Marks the end of the data for the peer while the receiving side stays open for drain.
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_await drain(s);
}

// The acceptor is borrowed and must outlive the loop's use of it, while the failure count is
// shared with each connection. A failed accept ends the loop.
asio::awaitable<void> acceptApps(tcp::acceptor& a, std::shared_ptr<std::atomic<int>> failures) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), serveApp(std::move(s), failures), OnBenchTaskEnd("application"));
  }
}

}  // namespace

HttpHead ParseHttpHead(const std::string& head) {
  HttpHead h;
  h.Post = head.rfind("POST ", 0) == 0;
  const std::size_t from = head.find(' ');
  const std::size_t to = head.find(' ', from + 1);
  std::string target = head.substr(from + 1, to - from - 1);
  if (target.rfind("http://", 0) == 0) {  // absolute form: the path starts after the authority
    const std::size_t path = target.find('/', 7);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  unsigned long long seed = 0, bytes = 0;
  // Both numbers must parse; otherwise Seed and Bytes keep their defaults.
  if (std::sscanf(target.c_str(), "/%llu/%llu", &seed, &bytes) == 2) {
    h.Seed = seed;
    h.Bytes = bytes;
  }
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break and colon included. strtoull skips the
    // blanks before the number and stops at the line's end.
    h.ContentLength = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  if (auto sp = head.find(' '); head.rfind("HTTP/", 0) == 0 && sp != std::string::npos) {
    h.Status = std::atoi(head.c_str() + sp + 1);
  }
  return h;
}

void EncodeHeader(const AppHeader& h, std::uint8_t out[kAppHeaderSize]) {
  const std::uint64_t words[3] = {static_cast<std::uint64_t>(h.Mode), h.Seed, h.Bytes};
  std::memcpy(out, words, sizeof words);
}

Application::Application(asio::io_context& io)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
      failures_(std::make_shared<std::atomic<int>>(0)) {
  // The acceptor already listens once constructed; this second call asks for a queue of 4096, so a
  // burst of connections can wait to be accepted.
  acceptor_.listen(4096);
  asio::co_spawn(io, acceptApps(acceptor_, failures_), OnBenchTaskEnd("application listener"));
}

// The acceptor was bound to port 0, so the number the system chose is read back from the socket.
std::uint16_t Application::Port() const { return acceptor_.local_endpoint().port(); }

}  // namespace bridge::bench
