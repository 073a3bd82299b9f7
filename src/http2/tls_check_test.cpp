// The HTTP/2 server on a TLS connection we dialled refuses a session HTTP/2 must not run on,
// whatever our context let through: the check is on what was negotiated.

#include "conn/streams.hpp"
#include "conn/tls_config.hpp"
#include "support/http2_polls.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server_stream.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string>

namespace bridge::http2 {
namespace {

using namespace h2testing;
namespace ssl = asio::ssl;

TEST(Http2ServerTls, RefusesSessionsHttp2Prohibits) {
  testsupport::InstallTestCa();
  struct Case {
    const char* name;
    int peerMaxVersion;
    const char* peerCiphers;  // TLS 1.2 and older suites the peer offers
    const char* wantRefusal;  // start of Run's error; "" when served
  };
  const Case cases[] = {
      {"tls 1.3", TLS1_3_VERSION, "ALL", ""},
      {"tls 1.2 ecdhe aead", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
      {"tls 1.2 cbc suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256",
       "http2: prohibited TLS cipher suite ECDHE-ECDSA-AES128-SHA256"},
      {"tls 1.1", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0",
       "http2: TLS version too old: TLSv1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sockets = co_await ConnectedSockets();
      // Our side with a context that negotiates anything, so only the server's own check
      // stands between the peer and HTTP/2.
      auto bare = std::make_shared<ssl::context>(ssl::context::tls_client);
      bare->set_default_verify_paths();
      bare->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_security_level(bare->native_handle(), 0);
      SSL_CTX_set_min_proto_version(bare->native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(bare->native_handle(), "ALL:@SECLEVEL=0");
      auto ours =
          std::make_shared<conn::TlsStream>(std::make_shared<conn::TcpStream>(std::move(sockets.Client)),
                                            conn::TlsConfig{"localhost", bare}, "localhost");
      Http2Server server(
          ours, {},
          [](std::shared_ptr<Http2ResponseWriter> w, std::shared_ptr<Http2Request>) -> asio::awaitable<void> {
            w->Finish();
            co_return;
          });
      auto serverRun = Spawn(ex, server.Run());  // runs the handshake, then the check

      auto peerCtx = testsupport::ServerContext();
      SSL_CTX_set_security_level(peerCtx->native_handle(), 0);
      SSL_CTX_set_min_proto_version(peerCtx->native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(peerCtx->native_handle(), c.peerMaxVersion);
      SSL_CTX_set_cipher_list(peerCtx->native_handle(), c.peerCiphers);
      // The bridge side: a TLS server, speaking HTTP/2 as client once the handshake is done.
      auto peer = std::make_shared<testsupport::TlsServerStream>(std::move(sockets.Server), *peerCtx);
      auto hs = co_await peer->Handshake();
      EXPECT_FALSE(hs) << hs.Text();  // the handshake itself succeeds: the refusal is ours
      if (hs) co_return;

      Http2Client client(peer);
      auto clientRun = Spawn(ex, client.Run());
      if (*c.wantRefusal != '\0') {
        auto ended = co_await WaitFor([&] { return serverRun->Done && clientRun->Done; });
        EXPECT_TRUE(ended);  // refused and closed: the peer's connection ended too
        EXPECT_TRUE(serverRun->Result.Text().starts_with(c.wantRefusal)) << serverRun->Result.Text();
      } else {
        auto pong = co_await client.Ping(5s);
        EXPECT_FALSE(pong) << pong.Text();
        EXPECT_FALSE(serverRun->Done);
      }
      client.Close();
      server.Close();
      auto stopped = co_await WaitFor([&] { return serverRun->Done && clientRun->Done; });
      EXPECT_TRUE(stopped);
    });
  }
}

}  // namespace
}  // namespace bridge::http2
