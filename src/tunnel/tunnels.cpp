#include "tunnel/tunnels.hpp"

#include "proxy/http_proxy.hpp"
#include "proxy/socks5_server.hpp"

#include <boost/asio/ssl/context.hpp>

namespace bridge::tunnel {

namespace asio = boost::asio;

// Dial checks the certificate's name against the dialled host. What HTTP/2 needs of the
// negotiated session is checked where HTTP/2 is served, not by narrowing the client's offer.
conn::TlsConfig NewServerTlsConfig() {
  namespace ssl = asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Without roots every handshake fails verification, which is the safe outcome, so a
  // failure here needs no handling of its own.
  conn::LoadTrustedRoots(ctx->native_handle());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return conn::TlsConfig{"", std::move(ctx)};
}

Tunnels::Tunnels(Key, Settings settings)
    : settings_(std::move(settings)), clientProxyURL_(settings_.ApplicationHttpProxy) {
  if (settings_.MaxConnections > 0) {
    connSlots_ = std::make_shared<util::AsyncSemaphore>(settings_.Executor,
                                                        static_cast<std::size_t>(settings_.MaxConnections));
  }
}

Tunnels::~Tunnels() = default;

std::shared_ptr<Tunnels> Tunnels::Create(Settings settings) {
  return std::make_shared<Tunnels>(Key{}, std::move(settings));
}

std::string Tunnels::ClientProxyURL() const {
  std::lock_guard lock(stateMutex_);
  return clientProxyURL_;
}

void Tunnels::SetClientProxyURL(std::string url) {
  std::lock_guard lock(stateMutex_);
  clientProxyURL_ = std::move(url);
}

asio::awaitable<util::Result<util::AsyncSemaphore::Slot>> Tunnels::takeConnSlot() {
  if (!connSlots_) co_return util::AsyncSemaphore::Slot{};
  co_return co_await connSlots_->Take();
}

}  // namespace bridge::tunnel
