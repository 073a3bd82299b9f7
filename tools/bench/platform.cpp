// The fake platform: the world's loops started, and programs started against bridge servers.
#include "platform.hpp"

#include "support/test_ca.hpp"

#include <utility>

namespace bridge::bench {

// Each object is built on the thread of the loop that it uses, and Call blocks until that is done.
// The order matters: the TLS relay needs the application's port, and the delaying relay needs the
// TLS relay's.
void StartWorld(World& w) {
  w.api = w.load.Call([&] { return std::make_unique<testsupport::FakeApi>(w.load.io.get_executor()); });
  w.app = w.apps.Call([&] { return std::make_unique<Application>(w.apps.io); });
  w.tlsRelay = w.relay.Call([&] { return std::make_unique<TlsRelay>(w.relay.io, w.app->Port()); });
  w.tlsRelayPort = w.tlsRelay->Port();
  w.tlsRelayDelayed = w.delays.Call([&] {
    // w.delay is the same shared value that StartProgram hands to its relays, so one setting
    // reaches them all.
    return std::make_unique<testsupport::DelayRelay>(w.delays.io.get_executor(), w.tlsRelayPort, w.delay);
  });
}

namespace {

// Requests can be sent only once the program's control connection is there; the first failed send
// ends the rest.
asio::awaitable<util::Error> requestProxies(testsupport::LoopbackBridgeServer& server, int n) {
  auto control = co_await server.WaitForControl(0, 10s);
  if (!control) co_return control.error();
  for (int i = 0; i < n; ++i) {
    if (auto err = co_await (*control)->SendReqProxy()) co_return err;
  }
  co_return util::Error{};
}

}  // namespace

// n is a total, not an increment: with 1 connection held and n at 4, three more are requested and
// waited for. Holding enough already makes this a no-op.
void EnsureProxies(World& w, Program& p, int n) {
  const int have = static_cast<int>(p.proxies.size());
  if (have >= n) return;
  if (auto err = w.load.Await(requestProxies(*p.server, n - have)))
    Fail(p.name + ": ReqProxy: " + err.Text());
  for (int i = have; i < n; ++i) {
    // The server's list also counts connections that are done with, so proxyBase shifts the index:
    // a base of 2 and i of 1 wait for entry 3.
    auto s = w.load.Await(p.server->WaitForProxy(p.proxyBase + static_cast<std::size_t>(i), 30s));
    if (!s) Fail(p.name + ": proxy connection: " + s.error().Text());
    p.proxies.push_back(*s);
  }
}

Program StartProgram(World& w, std::string name, Kind kind, bool delayed, bool fixedWindow) {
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
    // The program is given the relay's port instead of the server's, which puts the delay on its
    // path to the bridge.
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
    Fail(p.name + ": the program did not establish its bridge:\n" + p.process->Out() + p.process->Err());
  }
  // Done before returning, so callers can rely on proxies[0] being there.
  EnsureProxies(w, p, 1);
  return p;
}

}  // namespace bridge::bench
