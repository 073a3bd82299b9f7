// Kept-alive plain requests, POSTs and GETs of pattern bytes, each answer and byte checked.
#include "http_requests.hpp"

#include "pattern.hpp"
#include "proc.hpp"
#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace bridge::bench {

namespace {

// A kept-alive connection to the application, straight over TCP: the anchor of the
// plain-request row, with the same Read and Write as a tunnel.
struct DirectHttp {
  tcp::socket s;
  // Returns as soon as some bytes have arrived, so callers loop until they have enough; the end of
  // the stream comes back as an error.
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) {
    auto [ec, n] = co_await s.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  // async_write goes on until the whole buffer is sent, so success, a default Error that tests
  // false, means that no byte is left over.
  asio::awaitable<util::Error> Write(asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(s, buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return util::Error{};
  }
};

// `count` requests on one kept-alive connection, POSTs and GETs of kHttpBody pattern bytes
// taking turns, targets prefixed with `prefix` (the absolute form's scheme and authority for
// the proxy, nothing for the application itself). False when any answer or byte is wrong.
template <class Io>
asio::awaitable<bool> httpRequests(Io& io, std::string prefix, int count) {
  // One buffer serves both directions: a POST's body is fully sent before the first read of its
  // answer overwrites it.
  std::vector<std::uint8_t> buf(kPiece);
  std::string pending;  // answer bytes read past the last head
  for (int i = 0; i < count; ++i) {
    // Even turns are POSTs, so a count of 3 sends POST, GET, POST.
    const bool post = i % 2 == 0;
    const std::uint64_t seed = NextSeed();
    // The seed and the length travel in the target, which lets the application generate or check
    // the same bytes as this side without any other agreement.
    const std::string target = prefix + "/" + std::to_string(seed) + "/" + std::to_string(kHttpBody);
    std::string head = (post ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (post) head += "Content-Length: " + std::to_string(kHttpBody) + "\r\n";
    head += "\r\n";
    if (auto err = co_await io.Write(asio::buffer(head))) co_return false;
    // A GET skips this loop because post is part of its condition. Passing sent as the position
    // makes each piece continue the pattern where the last one ended.
    for (std::uint64_t sent = 0; post && sent < kHttpBody;) {
      const std::size_t k = std::min<std::uint64_t>(buf.size(), kHttpBody - sent);
      FillPattern(seed, sent, buf.data(), k);
      if (auto err = co_await io.Write(asio::buffer(buf.data(), k))) co_return false;
      sent += k;
    }
    // What is already pending is searched before any read, since waiting for bytes that have
    // arrived could block for good. The search restarts from the front after each read, so a blank
    // line split between two reads is still found.
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      auto n = co_await io.Read(asio::buffer(buf));
      if (!n) co_return false;
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
      end = pending.find("\r\n\r\n");
    }
    const HttpHead answer = ParseHttpHead(pending.substr(0, end + 4));
    pending.erase(0, end + 4);
    if (answer.Status != 200) co_return false;
    // A POST is answered by the single byte K, a GET by the full 393216 bytes; any other length
    // would put the next answer's start in the wrong place on this connection.
    const std::uint64_t expected = post ? 1 : kHttpBody;
    if (answer.ContentLength != expected) co_return false;
    std::string body;
    PatternCheck check(seed);
    std::uint64_t left = expected;
    // Every body byte passes through here, whether it came with the head or later, so left and the
    // pattern check's position stay in step.
    auto take = [&](const std::uint8_t* p, std::size_t n) {
      if (post) {
        body.append(reinterpret_cast<const char*>(p), n);
      } else {
        check.Check(p, n);
      }
      left -= n;
    };
    // The read that completed the head may have brought body bytes too. With 900 of them pending
    // on a GET, they are taken first and 392316 are left to read.
    const std::size_t early = std::min<std::uint64_t>(left, pending.size());
    take(reinterpret_cast<const std::uint8_t*>(pending.data()), early);
    pending.erase(0, early);
    while (left > 0) {
      // The read is capped at left, so it never takes bytes beyond this answer and the unsigned
      // left cannot wrap below zero.
      auto n = co_await io.Read(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), left)));
      if (!n) co_return false;
      take(buf.data(), *n);
    }
    const bool good = post ? body == "K" : check.Ok() && check.Seen() == kHttpBody;
    if (!good) co_return false;
  }
  co_return true;
}

// The tunnel is opened on the session itself and no AppHeader is written, so the first bytes sent
// are those of an HTTP request. The stream is moved into a Tunnel for httpRequests to use, and it
// is closed whether the requests succeeded or not.
asio::awaitable<bool> httpThroughTunnel(std::shared_ptr<testsupport::ProxySession> proxy, std::string prefix,
                                        int count) {
  auto s = co_await proxy->OpenTunnel(10s);
  if (!s) co_return false;
  auto t = std::make_shared<Tunnel>();
  t->s.emplace(std::move(*s));
  const bool ok = co_await httpRequests(*t, std::move(prefix), count);
  co_await CloseTunnel(t);
  co_return ok;
}

asio::awaitable<bool> httpDirect(std::uint16_t appPort, int count) {
  const auto ex = co_await asio::this_coro::executor;
  DirectHttp io{tcp::socket(ex)};
  auto [ec] = co_await io.s.async_connect({asio::ip::make_address("127.0.0.1"), appPort},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  io.s.set_option(tcp::no_delay(true));
  // The empty prefix leaves the target in origin form, "/seed/bytes", as no proxy has to learn the
  // destination from it.
  co_return co_await httpRequests(io, "", count);
}

}  // namespace

// The proxy connection is set up before any reading is taken, so its cost stays out of the row.
// The byte total counts bodies only: 8 connections with a count of 100 make 800 bodies, or 300
// MiB.
Reading PlainRequests(World& w, Program* p, int count) {
  if (p != nullptr) EnsureProxies(w, *p, 1);
  Reading r;
  r.bytes = static_cast<std::uint64_t>(kHttpConnections) * static_cast<std::uint64_t>(count) * kHttpBody;
  const auto before = p != nullptr ? ReadProc(p->Pid()) : ProcSample{};
  const double loadBefore = ThreadCpuSeconds(w.load.Tid), appBefore = ThreadCpuSeconds(w.apps.Tid);
  const auto start = Clock::now();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(w.app->Port());
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kHttpConnections; ++i) {
    done.push_back(asio::co_spawn(
        w.load.io,
        p != nullptr ? httpThroughTunnel(p->proxies[0], prefix, count) : httpDirect(w.app->Port(), count),
        asio::use_future));
  }
  r.ok = true;
  for (auto& f : done) {
    // The deadline is measured from the common start, so all connections together get ten steps,
    // 600 seconds, rather than that long each.
    if (f.wait_until(start + 10 * kStep) != std::future_status::ready) Fail("plain HTTP requests hung");
    // f.get() stands first so that it runs for each future even after an earlier one gave false;
    // an exception from a coroutine is rethrown here.
    r.ok = f.get() && r.ok;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (p != nullptr) r.programCpu = ReadProc(p->Pid()).CpuSeconds - before.CpuSeconds;
  r.loadCpu = ThreadCpuSeconds(w.load.Tid) - loadBefore;
  r.appCpu = ThreadCpuSeconds(w.apps.Tid) - appBefore;
  if (!r.ok)
    Fail(std::string("plain HTTP requests ") + (p != nullptr ? "through the proxy" : "to the application") +
         ": an answer or a byte was wrong" + (p != nullptr ? "\n" + p->LastOutput() : ""));
  return r;
}

}  // namespace bridge::bench
