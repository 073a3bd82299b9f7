// Timed transfers: through a program's tunnels, through the TLS relay, straight over TCP.
#include "transfer.hpp"

#include "pattern.hpp"
#include "proc.hpp"
#include "tunnel.hpp"

#include "conn/dial.hpp"
#include "conn/tls_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <vector>

namespace bridge::bench {

namespace {

// Counts up from 1, so each stream gets its own pattern and bytes that stray between streams fail
// the check.
std::uint64_t gSeed = 1;

// Sends `bytes` pattern bytes; the application's verdict is the result.
asio::awaitable<bool> upload(std::shared_ptr<Tunnel> t, std::uint64_t seed, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kPiece);
  for (std::uint64_t sent = 0; sent < bytes;) {
    // The last piece is cut to what remains: 600 KiB goes out as 256, 256 and 88 KiB.
    const std::size_t k = std::min<std::uint64_t>(buf.size(), bytes - sent);
    FillPattern(seed, sent, buf.data(), k);
    if (auto err = co_await t->Write(asio::buffer(buf.data(), k))) co_return false;
    sent += k;
  }
  // Starts as something other than 'K', so an answer that never comes cannot pass for success.
  std::uint8_t verdict = 0;
  auto n = co_await t->Read(asio::buffer(&verdict, 1));
  co_await CloseTunnel(t);
  co_return n&&* n == 1 && verdict == 'K';
}

// Reads until the stream ends instead of stopping at the expected count, so surplus bytes are
// noticed as well as missing ones.
asio::awaitable<bool> download(std::shared_ptr<Tunnel> t, std::uint64_t seed, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kPiece);
  PatternCheck check(seed);
  for (;;) {
    auto n = co_await t->Read(asio::buffer(buf));
    if (!n) break;
    check.Check(buf.data(), *n);
  }
  // The request side is ended only now; the application keeps its socket open after sending until
  // it sees that end.
  t->s->RequestBody->Finish();
  co_return check.Ok() && check.Seen() == bytes;
}

// The same bytes through the anchors: the TLS relay (at relayPort) or straight to the application.
asio::awaitable<Reading> anchorTransfer(World& w, Dir dir, std::uint64_t bytes, std::uint16_t relayPort) {
  Reading r;
  r.bytes = bytes;
  const bool tls = relayPort != 0;
  const std::string addr = "127.0.0.1:" + std::to_string(tls ? relayPort : w.app->Port());
  // Stays empty for the direct path, which makes Dial connect without TLS.
  std::optional<conn::TlsConfig> config;
  if (tls) {
    auto made = conn::NewTlsConfig("127.0.0.1");
    if (!made) co_return r;
    config = *made;
  }
  auto c = co_await conn::Dial(addr, "anchor", config, "");
  if (!c) co_return r;
  auto& s = **c;
  if (auto* raw = s.GetRawTCPConnection()) raw->set_option(tcp::no_delay(true));
  const std::uint64_t seed = NextSeed();
  AppHeader h{dir == Dir::Up ? AppMode::Sink : AppMode::Source, seed, bytes};
  std::uint8_t raw[kAppHeaderSize];
  EncodeHeader(h, raw);
  // The handshake and the header before the clock starts.
  auto wrote = co_await s.Write(asio::buffer(raw));
  // The early returns leave r.ok false, which Anchor turns into a failure of the run.
  if (!wrote) co_return r;
  // The CPU counters are read next to the clock, after the dial and the header, so connection
  // set-up is charged to neither.
  const double relayBefore = ThreadCpuSeconds(w.relay.Tid);
  const double loadBefore = ThreadCpuSeconds(w.load.Tid), appBefore = ThreadCpuSeconds(w.apps.Tid);
  const auto start = Clock::now();
  std::vector<std::uint8_t> buf(kPiece);
  if (dir == Dir::Up) {
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::size_t k = std::min<std::uint64_t>(buf.size(), bytes - sent);
      FillPattern(seed, sent, buf.data(), k);
      auto put = co_await s.Write(asio::buffer(buf.data(), k));
      if (!put) co_return r;
      sent += k;
    }
    std::uint8_t verdict = 0;
    // Waiting for the verdict puts the application's receipt and check of the last byte inside the
    // timed span, not just the handover to the local socket.
    auto n = co_await s.Read(asio::buffer(&verdict, 1));
    r.ok = n && verdict == 'K';
  } else {
    PatternCheck check(seed);
    for (;;) {
      auto n = co_await s.Read(asio::buffer(buf));
      if (!n) break;
      check.Check(buf.data(), *n);
    }
    r.ok = check.Ok() && check.Seen() == bytes;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Left at 0 for the direct path, where no relay thread takes part.
  if (tls) r.programCpu = ThreadCpuSeconds(w.relay.Tid) - relayBefore;
  r.loadCpu = ThreadCpuSeconds(w.load.Tid) - loadBefore;
  r.appCpu = ThreadCpuSeconds(w.apps.Tid) - appBefore;
  s.Close();
  co_return r;
}

}  // namespace

std::uint64_t NextSeed() { return gSeed++; }

Reading Transfer(World& w, Program& p, Dir dir, std::uint64_t bytes, int streams, int connections) {
  EnsureProxies(w, p, connections);
  // The division rounds down: 1000 bytes over 3 streams gives 333 each, and r.bytes records the
  // 999 really moved, so the rate is not overstated.
  const std::uint64_t each = bytes / static_cast<std::uint64_t>(streams);
  std::vector<std::shared_ptr<Tunnel>> tunnels(static_cast<std::size_t>(streams));
  std::vector<std::uint64_t> seeds;
  for (int i = 0; i < streams; ++i) {
    const std::uint64_t seed = NextSeed();
    seeds.push_back(seed);
    AppHeader h{dir == Dir::Up ? AppMode::Sink : AppMode::Source, seed, each};
    // Tunnels are opened one after another before the clock starts, so their handshakes are not
    // timed. With 5 streams on 2 connections the sessions are taken in the order 0, 1, 0, 1, 0.
    auto t = w.load.Await(
        OpenTunnel(p.proxies[static_cast<std::size_t>(i % connections)], p.kind, w.app->Port(), h));
    if (!t) Fail(p.name + ": opening a tunnel: " + t.error().Text() + "\n" + p.LastOutput());
    tunnels[static_cast<std::size_t>(i)] = *t;
  }
  Reading r;
  r.bytes = each * static_cast<std::uint64_t>(streams);
  // The program is another process and is read as a whole, while the load generator and the
  // application are threads of this one and are read one by one.
  const auto before = ReadProc(p.Pid());
  const double loadBefore = ThreadCpuSeconds(w.load.Tid), appBefore = ThreadCpuSeconds(w.apps.Tid);
  const auto start = Clock::now();
  std::vector<std::future<bool>> done;
  for (int i = 0; i < streams; ++i) {
    auto t = tunnels[static_cast<std::size_t>(i)];
    const auto seed = seeds[static_cast<std::size_t>(i)];
    // The coroutines run on the load generator's loop, and this thread only waits on their
    // futures, so starting one does not wait for another.
    done.push_back(asio::co_spawn(w.load.io, dir == Dir::Up ? upload(t, seed, each) : download(t, seed, each),
                                  asio::use_future));
  }
  r.ok = true;
  for (auto& f : done) {
    // The deadline counts from the common start, so the streams share one limit instead of each
    // adding its own.
    if (f.wait_until(start + 10 * kStep) != std::future_status::ready) Fail(p.name + ": a transfer hung");
    // get() stands first so that it is called even after an earlier stream failed; it also
    // rethrows an exception the coroutine ended with.
    r.ok = f.get() && r.ok;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.programCpu = ReadProc(p.Pid()).CpuSeconds - before.CpuSeconds;
  r.loadCpu = ThreadCpuSeconds(w.load.Tid) - loadBefore;
  r.appCpu = ThreadCpuSeconds(w.apps.Tid) - appBefore;
  // A failed stream stops the run here, so a returned reading always covers verified bytes.
  if (!r.ok) Fail(p.name + ": bytes went missing, repeated or out of order");
  return r;
}

Reading Anchor(World& w, Dir dir, std::uint64_t bytes, std::uint16_t relayPort) {
  auto r = w.load.Await(anchorTransfer(w, dir, bytes, relayPort), 10 * kStep);
  if (!r.ok) Fail("an anchor transfer lost bytes or failed");
  return r;
}

}  // namespace bridge::bench
