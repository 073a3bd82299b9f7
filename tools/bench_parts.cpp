/*
 * Supplies what the benchmark's traffic runs between: an application that takes or sends pattern
 * bytes, a TLS relay in front of it, and readers for CPU time and memory. The pattern ties them
 * together, since a byte depends only on the seed and its offset, so either end can produce or
 * verify a stream without having stored it. A connection opens with either a binary header or an
 * HTTP request, and its first bytes decide which server coroutine handles it. Failed checks add to
 * a counter shared by the application's connections.
 */
#include "bench_parts.hpp"

#include "support/test_ca.hpp"
#include "support/tls_server_stream.hpp"
#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace bridge::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Big enough that the application never sets the pace.
constexpr std::size_t kAppIo = 256 << 10;

// The word at index i comes from the seed and i alone, so a check can start at any offset without
// producing what came before. Unsigned arithmetic wraps by definition, which the mixing relies on.
// Without the + 1, seed 0 and index 0 would give 0, which the shifts and multiplications leave at
// 0.
std::uint64_t patternWord(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + i + 1;  // splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

task::TaskLog taskLog(std::string task) {
  return {"bench task failed: %v; stack: %v", std::move(task), nullptr};
}

// Discards input until the peer closes or the connection breaks. Closing a socket that still has
// unread input can reset the connection and lose an answer on its way.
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
  std::vector<std::uint8_t> buf(kAppIo);
  for (;;) {
    // pending may already hold a full head, either from the bytes serveApp read or left over from
    // the previous request, so it is searched before the socket is read.
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      // Ends the connection when more than 64 KiB has gathered without a blank line, so pending
      // cannot grow without limit.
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
      // Body bytes that came in with the head are checked first: with a length of 1000 and 300
      // bytes pending, 700 remain to be read. Anything pending beyond the body stays for the next
      // head.
      const std::size_t early = std::min<std::uint64_t>(left, pending.size());
      check.Check(reinterpret_cast<const std::uint8_t*>(pending.data()), early);
      pending.erase(0, early);
      left -= early;
      while (left > 0) {
        // Never asks for more than the body still lacks, so the start of a following request is
        // not swallowed into the check.
        const std::size_t want = std::min<std::uint64_t>(buf.size(), left);
        auto [ec, got] =
            co_await s.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
        // A body cut short leaves Seen() below the length, so the test after the loop fails.
        if (ec) break;
        check.Check(buf.data(), got);
        left -= got;
      }
      // The length must match the target as well as the content, so a request whose two sizes
      // disagree fails even if the bytes are right.
      const bool ok = check.Ok() && check.Seen() == head.Bytes && head.ContentLength == head.Bytes;
      if (!ok) failures->fetch_add(1);
      const std::string answer =
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + (ok ? "K" : "F");
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      // After a failed check the client still gets its 'F', and then the connection ends.
      if (wec || !ok) co_return;
    } else {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.Bytes) + "\r\n\r\n";
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      for (std::uint64_t sent = 0; sent < head.Bytes;) {
        const std::size_t k = std::min<std::uint64_t>(buf.size(), head.Bytes - sent);
        // The pattern is built in buf, apart from pending, so bytes of the next request survive
        // while this answer is sent.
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
  s.set_option(tcp::no_delay(true));
  std::uint8_t raw[kAppHeaderSize];
  // Waits for a full header's worth of bytes even when the client speaks HTTP; serveHttp receives
  // them as the start of its first request.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (std::memcmp(raw, "GET ", 4) == 0 || std::memcmp(raw, "POST ", 5) == 0) {
    co_await serveHttp(s, std::string(reinterpret_cast<const char*>(raw), sizeof raw), failures);
    co_return;
  }
  std::uint64_t h[3];
  std::memcpy(h, raw, sizeof h);
  const auto mode = static_cast<AppMode>(h[0]);
  const std::uint64_t seed = h[1], bytes = h[2];
  if (mode == AppMode::Greet) {
    // One byte is enough to mark the first answer, and the drain then holds the connection open
    // until the client ends it.
    const char hello = 'H';
    co_await asio::async_write(s, asio::buffer(&hello, 1), asio::as_tuple(asio::use_awaitable));
    co_await drain(s);
    co_return;
  }
  std::vector<std::uint8_t> buf(kAppIo);
  if (mode == AppMode::Sink) {
    PatternCheck check(seed);
    while (check.Seen() < bytes) {
      const std::size_t want = std::min<std::uint64_t>(buf.size(), bytes - check.Seen());
      auto [rec, got] =
          co_await s.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      check.Check(buf.data(), got);
    }
    // A connection that ended early leaves Seen() below bytes, so truncation fails the check along
    // with wrong content.
    const bool ok = check.Ok() && check.Seen() == bytes;
    if (!ok) failures->fetch_add(1);
    const char verdict = ok ? 'K' : 'F';
    co_await asio::async_write(s, asio::buffer(&verdict, 1), asio::as_tuple(asio::use_awaitable));
  } else {
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::size_t k = std::min<std::uint64_t>(buf.size(), bytes - sent);
      FillPattern(seed, sent, buf.data(), k);
      // async_write sends the whole piece unless it reports an error, so w equals k when sent
      // moves on.
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      sent += w;
    }
    boost::system::error_code ignored;
    // Closing only the sending half tells the reader that the pattern is complete, while the drain
    // below still waits for the client's own end.
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_await drain(s);
}

asio::awaitable<void> acceptApps(tcp::acceptor& a, std::shared_ptr<std::atomic<int>> failures) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The socket moves into a task of its own, so a long transfer does not keep other connections
    // from being accepted.
    asio::co_spawn(a.get_executor(), serveApp(std::move(s), failures),
                   task::OnTaskEnd(taskLog("application")));
  }
}

// Works on anything with Read, Write and CloseWrite, so the same loop serves TLS to TCP and TCP to
// TLS.
template <class From, class To>
asio::awaitable<void> copyAll(From& from, To& to, bool shutdownAtEnd) {
  std::vector<std::uint8_t> buf(kAppIo);
  for (;;) {
    auto n = co_await from.Read(asio::buffer(buf));
    if (!n) break;
    auto w = co_await to.Write(asio::buffer(buf.data(), *n));
    if (!w) break;
  }
  // Reached after an error as well as after a normal end, so the receiving side is not left
  // waiting for more.
  if (shutdownAtEnd) to.CloseWrite();
}

// The relay's TCP side, in the shape copyAll reads and writes.
struct PlainSide {
  tcp::socket s;
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer b) {
    // The end of the stream comes as an error code and becomes an Error here; copyAll stops on
    // that, not on a count of zero.
    auto [ec, n] = co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer b) {
    auto [ec, n] = co_await asio::async_write(s, b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  void CloseWrite() {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// Has the same three operations as PlainSide, and copying it copies only the pointer to the
// stream.
struct TlsSide {
  std::shared_ptr<testsupport::TlsServerStream> s;
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer b) { return s->Read(b); }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer b) { return s->Write(b); }
  void CloseWrite() { s->Close(); }
};

asio::awaitable<void> relayTls(tcp::socket in, std::shared_ptr<asio::ssl::context> ctx,
                               std::uint16_t target) {
  auto ex = co_await asio::this_coro::executor;
  in.set_option(tcp::no_delay(true));
  TlsSide tls{std::make_shared<testsupport::TlsServerStream>(std::move(in), *ctx)};
  if (auto err = co_await tls.s->Handshake()) co_return;
  // Held by a shared pointer because two tasks use the socket and either may finish first.
  auto plain = std::make_shared<PlainSide>(PlainSide{tcp::socket(ex)});
  auto [ec] = co_await plain->s.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  plain->s.set_option(tcp::no_delay(true));
  auto log = [](const char* what) { return task::OnTaskEnd(taskLog(what)); };
  // This task carries the application's answers back; the copy from client to application runs in
  // the current coroutine. Each ends by closing the sending side it wrote to, so one direction can
  // finish while the other goes on.
  asio::co_spawn(
      ex, [tls, plain]() mutable { return copyAll(*plain, tls, true); }, log("tls relay down"));
  co_await copyAll(tls, *plain, true);
}

}  // namespace

// Treats the stream as 8-byte words and fills from any offset, so the bytes do not depend on how
// it was cut into pieces. For at = 5 and n = 20 it copies 3 bytes of word 0, the whole of words 1
// and 2, then 1 byte of word 3.
void FillPattern(std::uint64_t seed, std::uint64_t at, std::uint8_t* dst, std::size_t n) {
  auto partial = [&](std::size_t k) {  // up to the next word boundary, or the end
    const std::uint64_t w = patternWord(seed, at / 8);
    std::memcpy(dst, reinterpret_cast<const std::uint8_t*>(&w) + at % 8, k);
    dst += k;
    at += k;
    n -= k;
  };
  // A piece may end inside its first word: at = 5 with n = 2 copies 2 bytes, not 3.
  if (at % 8 != 0 && n > 0) partial(std::min<std::size_t>(n, 8 - at % 8));
  for (; n >= 8; dst += 8, at += 8, n -= 8) {
    const std::uint64_t w = patternWord(seed, at / 8);
    std::memcpy(dst, &w, 8);
  }
  // Here at lies on a word boundary and fewer than 8 bytes remain.
  if (n > 0) partial(n);
}

bool PatternCheck::Check(const std::uint8_t* p, std::size_t n) {
  // A mismatch is final: later calls return false without comparing, and the position stays where
  // the failing piece ended.
  if (!ok_) return false;
  // The buffer only grows, so equal pieces allocate once.
  if (expected_.size() < n) expected_.resize(n);
  FillPattern(seed_, at_, expected_.data(), n);
  if (std::memcmp(expected_.data(), p, n) != 0) ok_ = false;
  at_ += n;
  return ok_;
}

// Reads request and answer heads alike; fields the head does not carry keep their defaults. "GET
// /7/1000 HTTP/1.1" gives seed 7 and 1000 bytes.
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
  // Both numbers must be read before either is stored, so a partly matching target sets neither.
  if (std::sscanf(target.c_str(), "/%llu/%llu", &seed, &bytes) == 2) {
    h.Seed = seed;
    h.Bytes = bytes;
  }
  // Header names ignore case, so the search runs on a lowered copy; the digits are unchanged by
  // it.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the text searched for: 2 for the line break, 14 for the name, 1 for the
    // colon. strtoull skips the space that follows.
    h.ContentLength = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  if (auto sp = head.find(' '); head.rfind("HTTP/", 0) == 0 && sp != std::string::npos) {
    // atoi stops at the first character that is not a digit, so "HTTP/1.1 200 OK" gives 200.
    h.Status = std::atoi(head.c_str() + sp + 1);
  }
  return h;
}

void EncodeHeader(const AppHeader& h, std::uint8_t out[kAppHeaderSize]) {
  const std::uint64_t words[3] = {static_cast<std::uint64_t>(h.Mode), h.Seed, h.Bytes};
  // The words go out in the machine's own byte order and serveApp copies them back the same way,
  // so both ends must share that order and the sequence mode, seed, bytes.
  std::memcpy(out, words, sizeof words);
}

Application::Application(asio::io_context& io)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
      failures_(std::make_shared<std::atomic<int>>(0)) {
  // Asks for a longer queue of waiting connections, for many tunnels opening at once; the system
  // may cap the number.
  acceptor_.listen(4096);
  // The listener task uses acceptor_ by reference, so the object must stay in place while io runs
  // it.
  asio::co_spawn(io, acceptApps(acceptor_, failures_), task::OnTaskEnd(taskLog("application listener")));
}

std::uint16_t Application::Port() const { return acceptor_.local_endpoint().port(); }

TlsRelay::TlsRelay(asio::io_context& io, std::uint16_t target)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
  auto ctx = testsupport::ServerContext(testsupport::ServerCert::Good);
  auto accept = [ctx, target](tcp::acceptor& acceptor) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), relayTls(std::move(s), ctx, target),
                     task::OnTaskEnd(taskLog("tls relay")));
    }
  };
  // The outer lambda owns a copy of accept because the running coroutine reads ctx and target out
  // of that closure.
  asio::co_spawn(
      io, [accept, this]() { return accept(acceptor_); }, task::OnTaskEnd(taskLog("tls relay listener")));
}

std::uint16_t TlsRelay::Port() const { return acceptor_.local_endpoint().port(); }

namespace {

// User plus system CPU time from a /proc stat file: fields 14 and 15, counted after the
// command name, which may itself hold spaces.
double cpuSecondsFrom(const std::string& path) {
  std::ifstream stat(path);
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last parenthesis is the one that closes the name, since the name may contain parentheses
  // too.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the space lands on field 3, the process state, which is why the
  // count below starts at 3.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s. Differences smaller
  // than a tick are lost, so short transfers give coarse CPU figures.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ProcSample ReadProc(pid_t pid) {
  // Both fields stay 0 when the process is gone, and MainTable relies on that to notice a program
  // that ended.
  ProcSample out;
  out.CpuSeconds = cpuSecondsFrom("/proc/" + std::to_string(pid) + "/stat");
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoll skips the padding and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) out.RssKiB = std::stoll(line.substr(6));
  }
  return out;
}

double ThreadCpuSeconds(pid_t tid) {
  // The path goes through /proc/self, so only threads of this process can be read; for an id that
  // is not one of them the result is 0.
  return cpuSecondsFrom("/proc/self/task/" + std::to_string(tid) + "/stat");
}

}  // namespace bridge::bench
