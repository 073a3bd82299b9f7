#pragma once
// The fake platform around each bridge_client started: the REST API, a bridge server per
// program, the delaying relays, and the programs themselves with their proxy connections.

#include "application.hpp"
#include "loop.hpp"
#include "options.hpp"
#include "tls_relay.hpp"

#include "support/bridge_server.hpp"
#include "support/child_process.hpp"
#include "support/delay_relay.hpp"
#include "support/fake_api.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bridge::bench {

// The load generator's HTTP/2 client opens windows this wide, so that the program's side sets the pace.
inline constexpr std::int32_t kWideWindow = 0x7fffffff;
inline constexpr int kStreamsPerConnection = 250;

// one bridge_client and the bridge server it talks to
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

// The REST API, the application and the TLS relays of the anchors, each on its loop.
void StartWorld(World& w);

// Proxy connections are asked for until the program holds n of them.
void EnsureProxies(World& w, Program& p, int n);

// Starts the program against a bridge server of its own (through a delaying relay when delayed)
// and waits for its bridge and its first proxy connection.
Program StartProgram(World& w, std::string name, Kind kind, bool delayed, bool fixedWindow);

}  // namespace bridge::bench
