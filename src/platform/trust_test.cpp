// The roots every TLS client of the program trusts: the bundle SSL_CERT_FILE names and the
// system's own (the ROOT store on Windows), one source or the other being enough.

#include "platform/trust.hpp"

#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "support/toolkit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace bridge::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ServerCert;

// A client handshake with a loopback TLS server; the verification failure's text, empty when
// the server's chain was accepted.
std::string handshake(asio::io_context& io, ServerCert cert) {
  testsupport::EchoServer server(io, testsupport::ServerContext(cert));
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  const std::string failed = TrustSystemRoots(ctx.native_handle());
  if (!failed.empty()) return "TrustSystemRoots: " + failed;
  ctx.set_verify_mode(asio::ssl::verify_peer);
  auto got = testsupport::RunFor(
      io,
      [](asio::io_context& io, asio::ssl::context& ctx, std::uint16_t port) -> asio::awaitable<std::string> {
        asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
        const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
        auto [connectError] =
            co_await tls.next_layer().async_connect(to, asio::as_tuple(asio::use_awaitable));
        if (connectError) co_return "connect: " + connectError.message();
        auto [ec] =
            co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        co_return ec ? ec.message() : std::string();
      }(io, ctx, server.Port()),
      10s);
  return got ? *got : "timed out";
}

TEST(TrustSystemRoots, EitherSourceVouchesForTheServerOrItIsRefused) {
  testsupport::InstallTestCa();
  const std::string caFile = testsupport::TestCaFile();
  struct Case {
    const char* name;
    ServerCert cert;
    bool bundleSet;  // SSL_CERT_FILE names the test CA's file
    bool accepted;
  };
  const Case cases[] = {
      {"test CA through SSL_CERT_FILE", ServerCert::Good, true, true},
      {"a CA in neither source, bundle set", ServerCert::Untrusted, true, false},
      // The system's roots alone: a throw-away CA is in no system store.
      {"test CA without SSL_CERT_FILE", ServerCert::Good, false, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SetEnvironment("SSL_CERT_FILE", c.bundleSet ? caFile : "");
    const std::string failure = handshake(io, c.cert);
    if (c.accepted) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
    }
  }
  testsupport::SetEnvironment("SSL_CERT_FILE", caFile);
}

}  // namespace
}  // namespace bridge::platform
