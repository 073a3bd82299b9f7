#include "tunnel/tunnels.hpp"

#include "proxy/http_proxy.hpp"
#include "proxy/socks5_server.hpp"
#include "util/exit.hpp"
#include "util/ports.hpp"

#include <boost/asio/co_spawn.hpp>

#include <iostream>

namespace bridge::tunnel {

namespace asio = boost::asio;

namespace {
constexpr const char* kLocalProxyFailure = "Error in local proxy %v; stack: %v";
}  // namespace

void Tunnels::serveLocalProxy(std::shared_ptr<proxy::LoopbackListener> server, std::uint16_t port,
                              std::string task) {
  // Listening before the bridge is announced means a tunnel that comes right after it finds
  // the proxy there. A failure to listen (the port taken meanwhile) ends it quietly; local legs
  // to the port then fail on their own.
  if (!server->Listen(port)) return;
  auto serve = [server]() -> asio::awaitable<void> { co_await server->Serve(); };
  asio::co_spawn(settings_.Executor, std::move(serve),
                 task::OnTaskEnd(TaskLogFor(kLocalProxyFailure, std::move(task))));
}

void Tunnels::StartBridgeProxy(std::string& proxyType) {
  const std::string url = ClientProxyURL();
  if (!url.empty()) {
    logger_.Debug("Using HTTP proxy @ " + url);
    // A local proxy of ours may already run (the bridge allocated again on this client): the
    // next ReqBridge must announce the kind that actually serves the local legs.
    proxyType = socksServer_ ? "SOCKS" : "HTTP";
    return;
  }
  const std::string type = proxyType;
  util::Error err;
  if (type == "SOCKS") {
    err = setupSocksProxy(type);
  } else if (type == "HTTP") {
    err = setupHttpProxy();
  } else {
    logger_.Errorf("Invalid proxy type %s", type);
    std::cout << util::Sprintf("Invalid proxy type %s\n", type);
    util::Exit(1);
  }
  if (err) {
    logger_.Errorf("Couldn't find setup proxy type %s : %v", type, err);
    util::Exit(1);
  }
}

util::Error Tunnels::setupHttpProxy() {
  auto port = util::GetFirstFreePort();
  if (!port) return port.error();
  SetClientProxyURL(":" + std::to_string(*port));
  auto server = std::make_shared<proxy::HttpProxy>(settings_.Executor);
  {
    // Tunnels on other loops look for it.
    std::lock_guard lock(stateMutex_);
    httpServer_ = server;
  }
  serveLocalProxy(server, static_cast<std::uint16_t>(*port), "local HTTP proxy");
  logger_.Debug("Started HTTP proxy @ " + ClientProxyURL());
  return {};
}

util::Error Tunnels::setupSocksProxy(const std::string& proxyType) {
  auto port = util::GetFirstFreePort();
  if (!port) return port.error();
  SetClientProxyURL(":" + std::to_string(*port));
  auto server = proxy::Socks5Server::Create(settings_.Executor);
  if (!server) {
    logger_.Errorf("Couldn't create %s proxy", proxyType);
    return server.error();
  }
  logger_.Debugf("Created %s proxy", proxyType);
  {
    std::lock_guard lock(stateMutex_);
    socksServer_ = *server;
  }
  serveLocalProxy(*server, static_cast<std::uint16_t>(*port), "local SOCKS5 proxy");
  logger_.Debug("Started socks5 proxy @ " + ClientProxyURL());
  return {};
}

}  // namespace bridge::tunnel
