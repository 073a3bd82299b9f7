// The data plane of the built bridge_client measured from outside, on loopback. This process
// plays everything around the program: the REST API and the bridge server (the test
// support's, whose proxy connections run an HTTP/2 client with wide windows), the application
// of the private network (a sink, a source, a greeter), a relay that delays every piece, and
// the anchors of the same run: a plain TLS relay (on a thread of its own, its CPU read
// apart) and direct loopback TCP. Every byte that arrives is checked
// against the sender's pattern; a row whose bytes differ fails the run.
//
// The machine is shared: compare the ratios of one run, not the figures of different runs.
//
//   tunnel_bench [--mib N] [--idle N,N] [--samples N] [--plot FILE] [--rtts ms,ms,...]
//                [--no-strace] [--sweep-only] [--idle-only] [--http-only] [--first-byte-only]
//                [--program PATH (default: the built bridge_client)]

#include "bench_parts.hpp"

#include "conn/dial.hpp"
#include "conn/tls_config.hpp"
#include "http2/client.hpp"
#include "support/bridge_server.hpp"
#include "support/child_process.hpp"
#include "support/delay_relay.hpp"
#include "support/fake_api.hpp"
#include "support/test_ca.hpp"
#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace bridge;
using namespace bridge::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The load generator's side of a tunnel moves bytes in pieces this big.
constexpr std::size_t kPiece = 256 << 10;
// Its HTTP/2 client opens windows this wide, so that the program's side sets the pace.
constexpr std::int32_t kWideWindow = 0x7fffffff;
constexpr auto kStep = 60s;  // bound of one step of the run (a start, a row)
constexpr int kStreamsPerConnection = 250;

struct Options {
  std::uint64_t mib = 256;
  std::vector<int> idle{1000, 10000};
  int samples = 200;
  int streams = 250;
  std::string plot;
  std::vector<int> rtts{0, 10, 25, 50, 100, 150, 200};
  bool strace = true;
  bool sweepOnly = false;  // only the long path's row and the sweep
  bool idleOnly = false;   // only the idle-tunnel rows
  bool httpOnly = false;   // only the plain-request row
  bool firstByteOnly = false;
  bool manyOnly = false;  // only the many-stream rows, with the one stream they compare with
  std::string program = BRIDGE_CLIENT_PATH;
};

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::atoi(part.c_str()));
  return out;
}

[[noreturn]] void fail(const std::string& why) {
  std::cout << std::flush;
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  std::_Exit(1);
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A future of any result, default-constructible or not.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
template <class T>
std::future<std::optional<T>> spawnFuture(asio::io_context& io, asio::awaitable<T> work) {
  return asio::co_spawn(io, boxed(std::move(work)), asio::use_future);
}

// An event loop on a thread of its own; the main thread hands it work and waits, bounded.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io)) {
    std::promise<pid_t> tid;
    auto got = tid.get_future();
    thread_ = std::thread([this, &tid] {
      tid.set_value(threadId());
      io.run();
    });
    Tid = got.get();
  }
  ~Loop() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  template <class T>
  T Await(asio::awaitable<T> work, std::chrono::seconds bound = kStep) {
    auto f = spawnFuture(io, std::move(work));
    if (f.wait_for(bound) != std::future_status::ready) fail("a step did not finish in time");
    return std::move(*f.get());
  }
  template <class F>
  auto Call(F f) {
    return Await(callIn(std::move(f)));
  }

  asio::io_context io;
  pid_t Tid = 0;

 private:
  template <class F>
  static asio::awaitable<decltype(std::declval<F>()())> callIn(F f) {
    co_return f();
  }
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// ---- one bridge_client and the bridge server it talks to ----

enum class Kind { Http, Socks };

struct Program {
  std::string name;
  Kind kind = Kind::Http;
  std::unique_ptr<testsupport::LoopbackBridgeServer> server;
  std::unique_ptr<testsupport::DelayRelay> relay;  // between the program and its bridge server, when delayed
  std::unique_ptr<testsupport::ChildProcess> process;
  std::vector<std::shared_ptr<testsupport::ProxySession>> proxies;
  std::size_t proxyBase = 0;  // proxies before this index of the server's list are done with

  pid_t Pid() const { return process->Pid(); }
  // The end of what the program wrote, for a failure's message.
  std::string LastOutput() const {
    const std::string all = process->Out() + process->Err();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }
};

struct World {
  Options opt;
  Loop load;  // the bridge servers, REST API and HTTP/2 clients: the load generator
  Loop apps;  // the application
  std::unique_ptr<testsupport::FakeApi> api;
  std::unique_ptr<Application> app;
  std::shared_ptr<std::atomic<int>> delay = std::make_shared<std::atomic<int>>(0);
  Loop relay;   // the TLS relay of the anchors
  Loop delays;  // the delaying relays, apart so that they do not share a core's loop with the rest
  std::unique_ptr<TlsRelay> tlsRelay;
  std::uint16_t tlsRelayPort = 0;
  std::unique_ptr<testsupport::DelayRelay> tlsRelayDelayed;
  // Programs that ended: their servers belong to the load loop, which outlives them all.
  std::vector<Program> retired;
};

asio::awaitable<util::Error> requestProxies(testsupport::LoopbackBridgeServer& server, int n) {
  auto control = co_await server.WaitForControl(0, 10s);
  if (!control) co_return control.error();
  for (int i = 0; i < n; ++i) {
    if (auto err = co_await (*control)->SendReqProxy()) co_return err;
  }
  co_return util::Error{};
}

// Proxy connections are asked for until the program holds n of them.
void ensureProxies(World& w, Program& p, int n) {
  const int have = static_cast<int>(p.proxies.size());
  if (have >= n) return;
  if (auto err = w.load.Await(requestProxies(*p.server, n - have)))
    fail(p.name + ": ReqProxy: " + err.Text());
  for (int i = have; i < n; ++i) {
    auto s = w.load.Await(p.server->WaitForProxy(p.proxyBase + static_cast<std::size_t>(i), 30s));
    if (!s) fail(p.name + ": proxy connection: " + s.error().Text());
    p.proxies.push_back(*s);
  }
}

Program startProgram(World& w, std::string name, Kind kind, bool delayed, bool fixedWindow) {
  Program p;
  p.name = std::move(name);
  p.kind = kind;
  testsupport::BridgeServerOptions options;
  options.ProxyClient = {kWideWindow, kWideWindow};
  p.server =
      w.load.Call([&] { return std::make_unique<testsupport::LoopbackBridgeServer>(w.load.io, options); });
  std::string bridge = p.server->Address();
  if (delayed) {
    const auto port = p.server->Port();
    p.relay = w.delays.Call(
        [&] { return std::make_unique<testsupport::DelayRelay>(w.delays.io.get_executor(), port, w.delay); });
    bridge = "127.0.0.1:" + std::to_string(p.relay->Port());
  }
  const auto& account = w.api->GetAccount();
  std::vector<std::string> args{"--api", w.api->BaseUrl(), "--bridge", bridge,
                                "-e",    account.Email,    "-p",       account.Password};
  if (kind == Kind::Socks) {
    args.push_back("-t");
    args.push_back("SOCKS");
  }
  std::vector<std::pair<std::string, std::string>> env{{"SSL_CERT_FILE", testsupport::TestCaFile()}};
  if (fixedWindow) env.emplace_back("BRIDGE_HTTP2_FIXED_WINDOWS", "1");
  p.process = std::make_unique<testsupport::ChildProcess>(w.opt.program, args, env);
  if (!p.process->WaitFor("Bridge established", 30s)) {
    fail(p.name + ": the program did not establish its bridge:\n" + p.process->Out() + p.process->Err());
  }
  ensureProxies(w, p, 1);
  return p;
}

// ---- a tunnel, as the cloud side holds it ----

struct Tunnel {
  std::optional<http2::Http2ClientStream> s;
  std::vector<std::uint8_t> early;  // answer bytes read past the proxy's handshake

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) {
    if (!early.empty()) {
      const std::size_t k = std::min(early.size(), buf.size());
      std::memcpy(buf.data(), early.data(), k);
      early.erase(early.begin(), early.begin() + static_cast<std::ptrdiff_t>(k));
      co_return k;
    }
    co_return co_await s->ResponseBody->Read(buf);
  }
  asio::awaitable<util::Error> Write(asio::const_buffer buf) {
    auto n = co_await s->RequestBody->Write(buf);
    if (!n) co_return n.error();
    co_return s->RequestBody->FlushNow();
  }
  // Reads until the answer holds at least n bytes past what `early` had.
  asio::awaitable<util::Error> ReadAtLeast(std::size_t n) {
    std::uint8_t buf[512];
    while (early.size() < n) {
      auto got = co_await s->ResponseBody->Read(asio::buffer(buf));
      if (!got) co_return got.error();
      early.insert(early.end(), buf, buf + *got);
    }
    co_return util::Error{};
  }
};

// Opens a tunnel through the program's local proxy to the application and sends it header.
asio::awaitable<util::Result<std::shared_ptr<Tunnel>>> openTunnel(
    std::shared_ptr<testsupport::ProxySession> proxy, Kind kind, std::uint16_t appPort, AppHeader header) {
  auto t = std::make_shared<Tunnel>();
  auto s = co_await proxy->OpenTunnel(10s);
  if (!s) co_return s.error();
  t->s.emplace(std::move(*s));
  if (kind == Kind::Http) {
    const std::string target = "127.0.0.1:" + std::to_string(appPort);
    const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (auto err = co_await t->Write(asio::buffer(connect))) co_return err;
    for (;;) {
      const std::string seen(t->early.begin(), t->early.end());
      const auto end = seen.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (seen.rfind("HTTP/1.1 200", 0) != 0) co_return util::Error{"CONNECT refused: " + seen};
        t->early.erase(t->early.begin(), t->early.begin() + static_cast<std::ptrdiff_t>(end + 4));
        break;
      }
      if (auto err = co_await t->ReadAtLeast(t->early.size() + 1)) co_return err;
    }
  } else {
    const std::uint8_t greeting[] = {5, 1, 0};
    if (auto err = co_await t->Write(asio::buffer(greeting))) co_return err;
    if (auto err = co_await t->ReadAtLeast(2)) co_return err;
    if (t->early[0] != 5 || t->early[1] != 0) co_return util::Error{"SOCKS5 method refused"};
    t->early.erase(t->early.begin(), t->early.begin() + 2);
    const std::uint8_t request[] = {5,
                                    1,
                                    0,
                                    1,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<std::uint8_t>(appPort >> 8),
                                    static_cast<std::uint8_t>(appPort & 0xff)};
    if (auto err = co_await t->Write(asio::buffer(request))) co_return err;
    if (auto err = co_await t->ReadAtLeast(10)) co_return err;
    if (t->early[1] != 0) co_return util::Error{"SOCKS5 CONNECT refused"};
    t->early.erase(t->early.begin(), t->early.begin() + 10);
  }
  std::uint8_t raw[kAppHeaderSize];
  EncodeHeader(header, raw);
  if (auto err = co_await t->Write(asio::buffer(raw))) co_return err;
  co_return t;
}

// The cloud side ends its half and reads the answer to its end.
asio::awaitable<void> closeTunnel(std::shared_ptr<Tunnel> t) {
  t->s->RequestBody->Finish();
  std::vector<std::uint8_t> buf(16 << 10);
  for (;;) {
    auto n = co_await t->Read(asio::buffer(buf));
    if (!n) co_return;
  }
}

// Sends `bytes` pattern bytes; the application's verdict is the result.
asio::awaitable<bool> upload(std::shared_ptr<Tunnel> t, std::uint64_t seed, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kPiece);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t k = std::min<std::uint64_t>(buf.size(), bytes - sent);
    FillPattern(seed, sent, buf.data(), k);
    if (auto err = co_await t->Write(asio::buffer(buf.data(), k))) co_return false;
    sent += k;
  }
  std::uint8_t verdict = 0;
  auto n = co_await t->Read(asio::buffer(&verdict, 1));
  co_await closeTunnel(t);
  co_return n&&* n == 1 && verdict == 'K';
}

asio::awaitable<bool> download(std::shared_ptr<Tunnel> t, std::uint64_t seed, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kPiece);
  PatternCheck check(seed);
  for (;;) {
    auto n = co_await t->Read(asio::buffer(buf));
    if (!n) break;
    check.Check(buf.data(), *n);
  }
  t->s->RequestBody->Finish();
  co_return check.Ok() && check.Seen() == bytes;
}

// ---- measuring ----

struct Reading {
  double seconds = 0;
  double programCpu = 0;  // CPU seconds of the program (or relay) during the transfer
  double loadCpu = 0;     // CPU seconds of the load generator's loop
  double appCpu = 0;      // CPU seconds of the application's loop
  bool ok = false;
  std::uint64_t bytes = 0;
  double MiBs() const { return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0; }
  double CpuPerGiB() const { return bytes > 0 ? programCpu / (static_cast<double>(bytes) / (1 << 30)) : 0; }
  double LoadShare() const { return seconds > 0 ? loadCpu / seconds : 0; }
  double AppShare() const { return seconds > 0 ? appCpu / seconds : 0; }
  // How busy the two loops of this process were: near 100% would mean they set the pace.
  std::string Busy() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "load gen %.0f%% / app %.0f%% busy", 100 * LoadShare(), 100 * AppShare());
    return buf;
  }
};

enum class Dir { Up, Down };  // Up: cloud → application (the request body); Down: back

std::uint64_t gSeed = 1;

// n streams, spread over the program's first `connections` proxy connections, bytes in all.
Reading transfer(World& w, Program& p, Dir dir, std::uint64_t bytes, int streams, int connections) {
  ensureProxies(w, p, connections);
  const std::uint64_t each = bytes / static_cast<std::uint64_t>(streams);
  std::vector<std::shared_ptr<Tunnel>> tunnels(static_cast<std::size_t>(streams));
  std::vector<std::uint64_t> seeds;
  for (int i = 0; i < streams; ++i) {
    const std::uint64_t seed = gSeed++;
    seeds.push_back(seed);
    AppHeader h{dir == Dir::Up ? AppMode::Sink : AppMode::Source, seed, each};
    auto t = w.load.Await(
        openTunnel(p.proxies[static_cast<std::size_t>(i % connections)], p.kind, w.app->Port(), h));
    if (!t) fail(p.name + ": opening a tunnel: " + t.error().Text() + "\n" + p.LastOutput());
    tunnels[static_cast<std::size_t>(i)] = *t;
  }
  Reading r;
  r.bytes = each * static_cast<std::uint64_t>(streams);
  const auto before = ReadProc(p.Pid());
  const double loadBefore = ThreadCpuSeconds(w.load.Tid), appBefore = ThreadCpuSeconds(w.apps.Tid);
  const auto start = Clock::now();
  std::vector<std::future<bool>> done;
  for (int i = 0; i < streams; ++i) {
    auto t = tunnels[static_cast<std::size_t>(i)];
    const auto seed = seeds[static_cast<std::size_t>(i)];
    done.push_back(asio::co_spawn(w.load.io, dir == Dir::Up ? upload(t, seed, each) : download(t, seed, each),
                                  asio::use_future));
  }
  r.ok = true;
  for (auto& f : done) {
    if (f.wait_until(start + 10 * kStep) != std::future_status::ready) fail(p.name + ": a transfer hung");
    r.ok = f.get() && r.ok;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.programCpu = ReadProc(p.Pid()).CpuSeconds - before.CpuSeconds;
  r.loadCpu = ThreadCpuSeconds(w.load.Tid) - loadBefore;
  r.appCpu = ThreadCpuSeconds(w.apps.Tid) - appBefore;
  if (!r.ok) fail(p.name + ": bytes went missing, repeated or out of order");
  return r;
}

// The same bytes through the anchors: the TLS relay (at relayPort) or straight to the application.
asio::awaitable<Reading> anchorTransfer(World& w, Dir dir, std::uint64_t bytes, std::uint16_t relayPort) {
  Reading r;
  r.bytes = bytes;
  const bool tls = relayPort != 0;
  const std::string addr = "127.0.0.1:" + std::to_string(tls ? relayPort : w.app->Port());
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
  const std::uint64_t seed = gSeed++;
  AppHeader h{dir == Dir::Up ? AppMode::Sink : AppMode::Source, seed, bytes};
  std::uint8_t raw[kAppHeaderSize];
  EncodeHeader(h, raw);
  // The handshake and the header before the clock starts.
  auto wrote = co_await s.Write(asio::buffer(raw));
  if (!wrote) co_return r;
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
  if (tls) r.programCpu = ThreadCpuSeconds(w.relay.Tid) - relayBefore;
  r.loadCpu = ThreadCpuSeconds(w.load.Tid) - loadBefore;
  r.appCpu = ThreadCpuSeconds(w.apps.Tid) - appBefore;
  s.Close();
  co_return r;
}

Reading anchor(World& w, Dir dir, std::uint64_t bytes, std::uint16_t relayPort) {
  auto r = w.load.Await(anchorTransfer(w, dir, bytes, relayPort), 10 * kStep);
  if (!r.ok) fail("an anchor transfer lost bytes or failed");
  return r;
}

// ---- plain HTTP requests through the HTTP proxy ----

// A kept-alive connection to the application, straight over TCP: the anchor of the
// plain-request row, with the same Read and Write as a tunnel.
struct DirectHttp {
  tcp::socket s;
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) {
    auto [ec, n] = co_await s.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  asio::awaitable<util::Error> Write(asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(s, buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return util::Error{};
  }
};

// Body bytes of one plain request or answer: large enough that the proxy's body buffer
// matters (a proxy that moves them in small reads shows here), as a page or an upload would.
constexpr std::uint64_t kHttpBody = 384 << 10;
constexpr int kHttpConnections = 8;

// `count` requests on one kept-alive connection, POSTs and GETs of kHttpBody pattern bytes
// taking turns, targets prefixed with `prefix` (the absolute form's scheme and authority for
// the proxy, nothing for the application itself). False when any answer or byte is wrong.
template <class Io>
asio::awaitable<bool> httpRequests(Io& io, std::string prefix, int count) {
  std::vector<std::uint8_t> buf(kPiece);
  std::string pending;  // answer bytes read past the last head
  for (int i = 0; i < count; ++i) {
    const bool post = i % 2 == 0;
    const std::uint64_t seed = gSeed++;
    const std::string target = prefix + "/" + std::to_string(seed) + "/" + std::to_string(kHttpBody);
    std::string head = (post ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (post) head += "Content-Length: " + std::to_string(kHttpBody) + "\r\n";
    head += "\r\n";
    if (auto err = co_await io.Write(asio::buffer(head))) co_return false;
    for (std::uint64_t sent = 0; post && sent < kHttpBody;) {
      const std::size_t k = std::min<std::uint64_t>(buf.size(), kHttpBody - sent);
      FillPattern(seed, sent, buf.data(), k);
      if (auto err = co_await io.Write(asio::buffer(buf.data(), k))) co_return false;
      sent += k;
    }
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
    const std::uint64_t expected = post ? 1 : kHttpBody;
    if (answer.ContentLength != expected) co_return false;
    std::string body;
    PatternCheck check(seed);
    std::uint64_t left = expected;
    auto take = [&](const std::uint8_t* p, std::size_t n) {
      if (post) {
        body.append(reinterpret_cast<const char*>(p), n);
      } else {
        check.Check(p, n);
      }
      left -= n;
    };
    const std::size_t early = std::min<std::uint64_t>(left, pending.size());
    take(reinterpret_cast<const std::uint8_t*>(pending.data()), early);
    pending.erase(0, early);
    while (left > 0) {
      auto n = co_await io.Read(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), left)));
      if (!n) co_return false;
      take(buf.data(), *n);
    }
    const bool good = post ? body == "K" : check.Ok() && check.Seen() == kHttpBody;
    if (!good) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> httpThroughTunnel(std::shared_ptr<testsupport::ProxySession> proxy, std::string prefix,
                                        int count) {
  auto s = co_await proxy->OpenTunnel(10s);
  if (!s) co_return false;
  auto t = std::make_shared<Tunnel>();
  t->s.emplace(std::move(*s));
  const bool ok = co_await httpRequests(*t, std::move(prefix), count);
  co_await closeTunnel(t);
  co_return ok;
}

asio::awaitable<bool> httpDirect(std::uint16_t appPort, int count) {
  const auto ex = co_await asio::this_coro::executor;
  DirectHttp io{tcp::socket(ex)};
  auto [ec] = co_await io.s.async_connect({asio::ip::make_address("127.0.0.1"), appPort},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  io.s.set_option(tcp::no_delay(true));
  co_return co_await httpRequests(io, "", count);
}

// Plain requests on kHttpConnections kept-alive connections at once, `count` on each:
// through the program's HTTP proxy (each connection one tunnel), or straight to the
// application when p is null.
Reading httpRequestsRow(World& w, Program* p, int count) {
  if (p != nullptr) ensureProxies(w, *p, 1);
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
    if (f.wait_until(start + 10 * kStep) != std::future_status::ready) fail("plain HTTP requests hung");
    r.ok = f.get() && r.ok;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (p != nullptr) r.programCpu = ReadProc(p->Pid()).CpuSeconds - before.CpuSeconds;
  r.loadCpu = ThreadCpuSeconds(w.load.Tid) - loadBefore;
  r.appCpu = ThreadCpuSeconds(w.apps.Tid) - appBefore;
  if (!r.ok)
    fail(std::string("plain HTTP requests ") + (p != nullptr ? "through the proxy" : "to the application") +
         ": an answer or a byte was wrong" + (p != nullptr ? "\n" + p->LastOutput() : ""));
  return r;
}

// System calls of the program during one transfer, from strace -c -f attached to it.
struct Syscalls {
  std::map<std::string, long> calls;
  long total = 0;
};

Syscalls countSyscalls(World& w, Program& p, Dir dir, std::uint64_t bytes) {
  const std::string out = "/tmp/tunnel_bench_strace_" + std::to_string(::getpid()) + ".txt";
  testsupport::ChildProcess strace("/usr/bin/strace", {"-c", "-f", "-o", out, "-p", std::to_string(p.Pid())});
  // One "attached" line per thread of the program.
  if (!strace.WaitFor("attached", 10s, testsupport::ChildProcess::Stream::Err)) fail("strace did not attach");
  std::this_thread::sleep_for(200ms);  // the remaining threads' attach lines
  transfer(w, p, dir, bytes, 1, 1);
  strace.Signal(SIGINT);
  if (!strace.WaitForExit(30s)) fail("strace did not end");
  Syscalls s;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 5 || f[0].find('.') == std::string::npos) continue;
    const std::string name = f.back();
    const long calls = std::atol(f[3].c_str());
    if (name == "total") {
      s.total = calls;
    } else {
      s.calls[name] += calls;
    }
  }
  std::remove(out.c_str());
  return s;
}

// ---- first byte and idle tunnels ----

asio::awaitable<double> tunnelFirstByte(std::shared_ptr<testsupport::ProxySession> proxy, Kind kind,
                                        std::uint16_t appPort) {
  const auto start = Clock::now();
  auto t = co_await openTunnel(proxy, kind, appPort, AppHeader{AppMode::Greet, 0, 0});
  if (!t) co_return -1;
  std::uint8_t hello = 0;
  auto n = co_await (*t)->Read(asio::buffer(&hello, 1));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  co_await closeTunnel(*t);
  co_return n&& hello == 'H' ? us : -1;
}

asio::awaitable<double> directFirstByte(std::uint16_t appPort) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), appPort},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return -1;
  s.set_option(tcp::no_delay(true));
  std::uint8_t raw[kAppHeaderSize];
  EncodeHeader(AppHeader{AppMode::Greet, 0, 0}, raw);
  co_await asio::async_write(s, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  std::uint8_t hello = 0;
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(&hello, 1), asio::as_tuple(asio::use_awaitable));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  co_return !rec && hello == 'H' ? us : -1;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// A tunnel whose application has greeted it: open at both ends, and idle.
asio::awaitable<util::Result<std::shared_ptr<Tunnel>>> openGreeted(
    std::shared_ptr<testsupport::ProxySession> proxy, Kind kind, std::uint16_t appPort) {
  auto t = co_await openTunnel(proxy, kind, appPort, AppHeader{AppMode::Greet, 0, 0});
  if (!t) co_return t;
  if (auto err = co_await (*t)->ReadAtLeast(1)) co_return err;
  co_return t;
}

// Resident memory the program gains per idle tunnel: n tunnels opened and greeted, then held.
double idleKiBPerTunnel(World& w, Program& p, int n) {
  ensureProxies(w, p, (n + kStreamsPerConnection - 1) / kStreamsPerConnection);
  const auto before = ReadProc(p.Pid());
  std::vector<std::shared_ptr<Tunnel>> held;
  const int batch = 100;  // opened a hundred at a time, so no step waits on thousands at once
  for (int i = 0; i < n; i += batch) {
    std::vector<std::future<std::optional<util::Result<std::shared_ptr<Tunnel>>>>> opening;
    for (int k = i; k < std::min(n, i + batch); ++k) {
      auto proxy = p.proxies[static_cast<std::size_t>(k / kStreamsPerConnection)];
      opening.push_back(spawnFuture(w.load.io, openGreeted(proxy, p.kind, w.app->Port())));
    }
    for (auto& f : opening) {
      if (f.wait_for(kStep) != std::future_status::ready) fail(p.name + ": idle tunnels did not open");
      auto t = std::move(*f.get());
      if (!t) fail(p.name + ": idle tunnel: " + t.error().Text());
      held.push_back(*t);
    }
  }
  std::this_thread::sleep_for(500ms);  // let the program settle (it has nothing left to do)
  const auto after = ReadProc(p.Pid());
  for (auto& t : held) asio::co_spawn(w.load.io, closeTunnel(t), asio::detached);
  return static_cast<double>(after.RssKiB - before.RssKiB) / n;
}

// ---- the table ----

void row(const std::string& what, const std::string& ours, const std::string& anchor,
         const std::string& ratio, const std::string& notes) {
  std::printf("| %-44s | %-22s | %-22s | %-7s | %s |\n", what.c_str(), ours.c_str(), anchor.c_str(),
              ratio.c_str(), notes.c_str());
  std::fflush(stdout);
}

std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}
std::string fmt(const char* f, double a, double b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

std::string ratio(double ours, double theirs) { return theirs > 0 ? fmt("%.2fx", ours / theirs) : "-"; }

std::string cpuNote(const Reading& r) { return fmt("program %.2f CPU-s/GiB; ", r.CpuPerGiB()) + r.Busy(); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--mib") {
      o.mib = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--idle") {
      o.idle = numbers(next());
    } else if (a == "--samples") {
      o.samples = std::atoi(next().c_str());
    } else if (a == "--streams") {
      o.streams = std::atoi(next().c_str());
    } else if (a == "--plot") {
      o.plot = next();
    } else if (a == "--rtts") {
      o.rtts = numbers(next());
    } else if (a == "--program") {
      o.program = next();
    } else if (a == "--sweep-only") {
      o.sweepOnly = true;
    } else if (a == "--idle-only") {
      o.idleOnly = true;
    } else if (a == "--http-only") {
      o.httpOnly = true;
    } else if (a == "--first-byte-only") {
      o.firstByteOnly = true;
    } else if (a == "--many-only") {
      o.manyOnly = true;
    } else if (a == "--no-strace") {
      o.strace = false;
    } else {
      fail("unknown option " + a);
    }
  }
  return o;
}

void raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

// Plain requests through the HTTP proxy, kept alive, half uploads and half downloads, against
// the same requests straight to the application.
void plainRequestsRow(World& w, Program& http, std::uint64_t bytes) {
  const int count = std::max<int>(2, static_cast<int>(bytes / (kHttpConnections * kHttpBody)) & ~1);
  const Reading ours = httpRequestsRow(w, &http, count);
  const Reading direct = httpRequestsRow(w, nullptr, count);
  const double requests = static_cast<double>(kHttpConnections * count);
  row("plain HTTP requests, HTTP proxy", fmt("%.0f MiB/s", ours.MiBs()),
      fmt("%.0f MiB/s (direct TCP)", direct.MiBs()), ratio(ours.MiBs(), direct.MiBs()),
      fmt("%d keep-alive connections, ", kHttpConnections) + fmt("%.0f POST + GET of 384 KiB, ", requests) +
          fmt("%.0f requests/s; ", requests / ours.seconds) + cpuNote(ours));
}

// First byte of a new tunnel, against the same exchange over direct TCP.
void firstByteRow(World& w, Program& http) {
  std::vector<double> tunnel, direct;
  for (int i = 0; i < w.opt.samples; ++i) {
    const double t = w.load.Await(tunnelFirstByte(http.proxies[0], Kind::Http, w.app->Port()));
    const double d = w.load.Await(directFirstByte(w.app->Port()));
    if (t < 0 || d < 0) fail("a first-byte sample failed");
    tunnel.push_back(t);
    direct.push_back(d);
  }
  const double dMed = percentile(direct, 0.5);
  row("added first byte of a new tunnel (median / p99)",
      fmt("%.0f / %.0f us", percentile(tunnel, 0.5) - dMed, percentile(tunnel, 0.99) - dMed),
      fmt("%.0f us (direct TCP)", dMed), "-",
      fmt("tunnel %.0f / %.0f us incl. CONNECT", percentile(tunnel, 0.5), percentile(tunnel, 0.99)));
}

// Every row but the long path's, each program started for it.
void singleStreamRows(World& w, Program& http, Program& socks, std::uint64_t bytes) {
  // Anchors.
  const Reading tlsUp = anchor(w, Dir::Up, bytes, w.tlsRelayPort);
  const Reading tlsDown = anchor(w, Dir::Down, bytes, w.tlsRelayPort);
  const Reading tcpUp = anchor(w, Dir::Up, bytes, 0);
  const Reading tcpDown = anchor(w, Dir::Down, bytes, 0);
  row("anchor: direct loopback TCP cloud->app", fmt("%.0f MiB/s", tcpUp.MiBs()), "-", "-", tcpUp.Busy());
  row("anchor: direct loopback TCP app->cloud", fmt("%.0f MiB/s", tcpDown.MiBs()), "-", "-", tcpDown.Busy());
  row("anchor: plain TLS relay cloud->app", fmt("%.0f MiB/s", tlsUp.MiBs()), "-", "-",
      fmt("relay %.2f CPU-s/GiB; ", tlsUp.CpuPerGiB()) + tlsUp.Busy());
  row("anchor: plain TLS relay app->cloud", fmt("%.0f MiB/s", tlsDown.MiBs()), "-", "-",
      fmt("relay %.2f CPU-s/GiB; ", tlsDown.CpuPerGiB()) + tlsDown.Busy());

  for (Program* p : {&http, &socks}) {
    const std::string via = p->kind == Kind::Http ? "HTTP proxy" : "SOCKS5";
    const Reading up = transfer(w, *p, Dir::Up, bytes, 1, 1);
    row("one stream cloud->app, " + via, fmt("%.0f MiB/s", up.MiBs()),
        fmt("%.0f MiB/s (TLS relay)", tlsUp.MiBs()), ratio(up.MiBs(), tlsUp.MiBs()), cpuNote(up));
    const Reading down = transfer(w, *p, Dir::Down, bytes, 1, 1);
    row("one stream app->cloud, " + via, fmt("%.0f MiB/s", down.MiBs()),
        fmt("%.0f MiB/s (TLS relay)", tlsDown.MiBs()), ratio(down.MiBs(), tlsDown.MiBs()), cpuNote(down));
  }

  if (w.opt.strace) {
    const std::uint64_t traced = std::min<std::uint64_t>(bytes, 64ull << 20);
    const double mib = static_cast<double>(traced) / (1 << 20);
    for (Dir d : {Dir::Up, Dir::Down}) {
      const auto s = countSyscalls(w, http, d, traced);
      auto sum = [&](std::initializer_list<const char*> names) {
        long n = 0;
        for (const char* name : names) {
          auto it = s.calls.find(name);
          if (it != s.calls.end()) n += it->second;
        }
        return static_cast<double>(n) / mib;
      };
      const double sends = sum({"sendto", "sendmsg", "write", "writev"});
      const double recvs = sum({"recvfrom", "recvmsg", "read", "readv"});
      const double waits = sum({"epoll_wait", "epoll_pwait"});
      row(std::string("system calls per MiB, ") + (d == Dir::Up ? "cloud->app" : "app->cloud"),
          fmt("%.0f", static_cast<double>(s.total) / mib), "-", "-",
          fmt("strace -c -f: %.0f sends, ", sends) + fmt("%.0f receives, ", recvs) +
              fmt("%.0f epoll waits", waits));
    }
  }
}

void mainTable(World& w, std::uint64_t bytes) {
  if (w.opt.httpOnly || w.opt.firstByteOnly) {
    Program http = startProgram(w, "http", Kind::Http, false, false);
    if (w.opt.httpOnly) plainRequestsRow(w, http, bytes);
    if (w.opt.firstByteOnly) firstByteRow(w, http);
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Memory first, on fresh programs.
  for (int n : w.opt.manyOnly ? std::vector<int>{} : w.opt.idle) {
    Program fresh = startProgram(w, "idle", Kind::Http, false, false);
    const double kib = idleKiBPerTunnel(w, fresh, n);
    row("resident memory per idle tunnel, " + std::to_string(n) + " tunnels", fmt("%.1f KiB", kib), "-", "-",
        "fresh process, HTTP proxy, RSS from /proc");
    fresh.process->Signal(SIGTERM);
    fresh.process->WaitForExit(10s);
    w.retired.push_back(std::move(fresh));
  }
  if (w.opt.idleOnly) {
    std::fflush(stdout);
    std::_Exit(0);
  }

  Program http = startProgram(w, "http", Kind::Http, false, false);
  Program socks = startProgram(w, "socks", Kind::Socks, false, false);
  const auto rssStart = ReadProc(http.Pid()).RssKiB;
  if (!w.opt.manyOnly) singleStreamRows(w, http, socks, bytes);

  // Many streams at once.
  const Reading one = transfer(w, http, Dir::Up, bytes, 1, 1);
  for (int conns : {1, 8}) {
    const Reading many = transfer(w, http, Dir::Up, bytes, w.opt.streams, conns);
    row(std::to_string(w.opt.streams) + " streams cloud->app on " + std::to_string(conns) + " connection" +
            (conns > 1 ? "s" : ""),
        fmt("%.0f MiB/s", many.MiBs()), fmt("%.0f MiB/s (one stream)", one.MiBs()),
        ratio(many.MiBs(), one.MiBs()), cpuNote(many));
  }
  std::this_thread::sleep_for(1s);  // the tunnels' closes reach the program
  const auto rssEnd = ReadProc(http.Pid()).RssKiB;
  if (rssEnd == 0) fail("the program ended during the many-stream runs:\n" + http.LastOutput());
  row("resident memory after the many-stream runs", fmt("%.1f MiB", rssEnd / 1024.0),
      fmt("%.1f MiB (at start)", rssStart / 1024.0), "-", fmt("%+.1f MiB", (rssEnd - rssStart) / 1024.0));

  if (w.opt.manyOnly) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  firstByteRow(w, http);

  // Plain requests (after the memory row, which they would change).
  plainRequestsRow(w, http, bytes);

  for (Program* p : {&http, &socks}) {
    p->process->Signal(SIGTERM);
    p->process->WaitForExit(10s);
    w.retired.push_back(std::move(*p));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  testsupport::InstallTestCa();
  World w;
  w.opt = parse(argc, argv);
  const std::uint64_t bytes = w.opt.mib << 20;
  w.api = w.load.Call([&] { return std::make_unique<testsupport::FakeApi>(w.load.io.get_executor()); });
  w.app = w.apps.Call([&] { return std::make_unique<Application>(w.apps.io); });
  w.tlsRelay = w.relay.Call([&] { return std::make_unique<TlsRelay>(w.relay.io, w.app->Port()); });
  w.tlsRelayPort = w.tlsRelay->Port();
  w.tlsRelayDelayed = w.delays.Call([&] {
    return std::make_unique<testsupport::DelayRelay>(w.delays.io.get_executor(), w.tlsRelayPort, w.delay);
  });

  std::printf(
      "bridge_client data plane, loopback, %llu MiB per transfer, one run (compare ratios within it)\n\n",
      static_cast<unsigned long long>(w.opt.mib));
  row("figure", "ours", "anchor", "ratio", "notes");
  row("---", "---", "---", "---", "---");

  if (!w.opt.sweepOnly) mainTable(w, bytes);

  // A long path: 25 ms each way between the program and its bridge server.
  Program adaptive = startProgram(w, "delayed", Kind::Http, true, false);
  Program fixed = startProgram(w, "delayed-fixed", Kind::Http, true, true);
  std::vector<std::string> plotLines;
  auto atRtt = [&](int rttMs, std::uint64_t n) {
    w.delay->store(rttMs * 500);
    std::this_thread::sleep_for(50ms + std::chrono::milliseconds(rttMs));  // pieces under the old delay drain
    // A connection measures its round trip once, when it starts: new ones for the new path.
    for (Program* p : {&adaptive, &fixed}) {
      p->proxyBase += p->proxies.size();
      p->proxies.clear();
      ensureProxies(w, *p, 1);
    }
    const Reading a = transfer(w, adaptive, Dir::Up, n, 1, 1);
    const Reading f = transfer(w, fixed, Dir::Up, std::min<std::uint64_t>(n, 32ull << 20), 1, 1);
    const Reading t = anchor(w, Dir::Up, n, w.tlsRelayDelayed->Port());
    return std::array<Reading, 3>{a, f, t};
  };
  {
    const auto r = atRtt(50, bytes);
    const double bound = 1.0 / 0.050;
    row("cloud->app at 50 ms round trip", fmt("%.0f MiB/s", r[0].MiBs()),
        fmt("%.0f MiB/s (TLS relay)", r[2].MiBs()), ratio(r[0].MiBs(), r[2].MiBs()),
        fmt("fixed 1 MiB window measured %.1f MiB/s, bound %.0f MiB/s; ", r[1].MiBs(), bound) + "ours " +
            ratio(r[0].MiBs(), r[1].MiBs()) + " the fixed window, " + ratio(r[0].MiBs(), bound) +
            " the bound");
  }
  if (!w.opt.plot.empty()) {
    std::ofstream plot(w.opt.plot);
    plot << "# rtt_ms adaptive_MiBs fixed_1MiB_MiBs tls_relay_MiBs\n";
    for (int rtt : w.opt.rtts) {
      const auto r = atRtt(rtt, std::min<std::uint64_t>(bytes, 64ull << 20));
      plot << rtt << " " << r[0].MiBs() << " " << r[1].MiBs() << " " << r[2].MiBs() << "\n";
    }
    std::printf("\nround-trip sweep written to %s\n", w.opt.plot.c_str());
  }
  w.delay->store(0);

  if (w.app->Failures() > 0) fail("the application saw bytes that did not match");
  for (Program* p : {&adaptive, &fixed}) {
    p->process->Signal(SIGTERM);
    p->process->WaitForExit(10s);
  }
  std::printf(
      "\nevery byte checked; rows: MiB = 2^20 bytes; CPU from /proc/<pid>/stat; "
      "\"busy\": CPU share of the load generator's and the application's event loop threads\n");
  std::fflush(stdout);
  std::_Exit(0);  // the loops' threads hold sockets of programs already gone
}
