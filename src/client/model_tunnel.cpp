#include "client/model.hpp"

#include "conn/dial.hpp"
#include "conn/pipes.hpp"
#include "http2/stream.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace bridge::client {

namespace asio = boost::asio;

namespace {

// The local proxy's address has an empty host (":port"). A lookup of an empty host fails, and
// one of "localhost" may give ::1 first while our proxies listen on 127.0.0.1 only, so the
// empty host means the IPv4 loopback address.
std::string localDialAddress(const std::string& localAddr) {
  if (!localAddr.empty() && localAddr.front() == ':') return "127.0.0.1" + localAddr;
  return localAddr;
}

}  // namespace

asio::awaitable<void> Model::serveHTTP(std::shared_ptr<http2::Http2ResponseWriter> w,
                                       std::shared_ptr<http2::Http2Request> r) {
  // Header names arrive in lower case; the value must be exactly "true".
  if (r->Header("X-HEARTBEAT") == "true") {
    w->SetHeader("x-heartbeat", "true");
    w->Finish();
    co_return;
  }

  const std::string localAddr = GetBridge().LocalAddr;
  auto dialled = co_await conn::Dial(localDialAddress(localAddr), "local", std::nullopt, "");
  if (!dialled) {
    logger_.Errorf("Failed to open private leg %s: %v", localAddr, dialled.error());
    w->Reset(http2::kHttp2InternalError);
    co_return;
  }
  std::shared_ptr<conn::LoggedConn> local = *dialled;

  asio::ip::tcp::socket* tcp = local->GetRawTCPConnection();
  if (auto err = keepAlive_(*tcp)) {
    local->GetLogger()->Errorf("Can not modify keep alive %s: %v", localAddr, err);
    local->Close();
    co_return;
  }
  // Interactive traffic (TLS handshakes, small requests) must not wait for Nagle's timer; a
  // socket that refuses only loses latency.
  boost::system::error_code ignored;
  tcp->set_option(asio::ip::tcp::no_delay(true), ignored);

  co_await conn::JoinInClient(w, r->Body, local);
  local->Close();
}

}  // namespace bridge::client
