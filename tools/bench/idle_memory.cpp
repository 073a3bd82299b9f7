// Idle tunnels opened a hundred at a time and held while the program's memory is read.
#include "idle_memory.hpp"

#include "proc.hpp"
#include "tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace bridge::bench {

namespace {

// A tunnel whose application has greeted it: open at both ends, and idle.
asio::awaitable<util::Result<std::shared_ptr<Tunnel>>> openGreeted(
    std::shared_ptr<testsupport::ProxySession> proxy, Kind kind, std::uint16_t appPort) {
  auto t = co_await OpenTunnel(proxy, kind, appPort, AppHeader{AppMode::Greet, 0, 0});
  if (!t) co_return t;
  if (auto err = co_await (*t)->ReadAtLeast(1)) co_return err;
  co_return t;
}

}  // namespace

double IdleKiBPerTunnel(World& w, Program& p, int n) {
  EnsureProxies(w, p, (n + kStreamsPerConnection - 1) / kStreamsPerConnection);
  const auto before = ReadProc(p.Pid());
  std::vector<std::shared_ptr<Tunnel>> held;
  const int batch = 100;  // opened a hundred at a time, so no step waits on thousands at once
  for (int i = 0; i < n; i += batch) {
    std::vector<std::future<std::optional<util::Result<std::shared_ptr<Tunnel>>>>> opening;
    for (int k = i; k < std::min(n, i + batch); ++k) {
      auto proxy = p.proxies[static_cast<std::size_t>(k / kStreamsPerConnection)];
      opening.push_back(SpawnFuture(w.load.io, openGreeted(proxy, p.kind, w.app->Port())));
    }
    for (auto& f : opening) {
      if (f.wait_for(kStep) != std::future_status::ready) Fail(p.name + ": idle tunnels did not open");
      auto t = std::move(*f.get());
      if (!t) Fail(p.name + ": idle tunnel: " + t.error().Text());
      held.push_back(*t);
    }
  }
  std::this_thread::sleep_for(500ms);  // let the program settle (it has nothing left to do)
  const auto after = ReadProc(p.Pid());
  for (auto& t : held) asio::co_spawn(w.load.io, CloseTunnel(t), asio::detached);
  return static_cast<double>(after.RssKiB - before.RssKiB) / n;
}

}  // namespace bridge::bench
