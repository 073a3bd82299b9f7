// A bridge server on loopback to run the bridge client against by hand. It serves the test
// CA's certificate; start the client with SSL_CERT_FILE set to the file this program names.
// Commands on standard input, one a line:
//   status                  the connections so far
//   reqproxy [n]            n ReqProxy messages (default 1) on the newest control connection
//   reconnect host:port     ReconnectClient on the newest control connection
//   close                   close the newest control connection
//   heartbeat               a heartbeat probe on the newest proxy connection
//   get URL                 a forward-proxy GET for URL through the newest proxy connection;
//                           prints what comes back for up to 10 seconds
//   quit
// POSIX only (standard input is read as a stream descriptor).

#include "http2/client.hpp"
#include "support/bridge_server.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using namespace bridge;
using namespace bridge::testsupport;

namespace {

// Runs a bridge server on loopback and drives it from lines typed on standard input. Both live on
// one io_context: main builds the server, spawns readCommands and then stays in io.run until
// something stops the context. Each line goes to command, which looks up the newest control and
// proxy connection afresh and acts on it, passing the longer exchanges to get and heartbeat. A
// command is awaited to its end before the next line is read, so a long fetch holds back the
// commands typed after it.
constexpr auto kWait = std::chrono::seconds(10);

// Returns the exit status, so main can print the text and leave in one statement.
int usage(const char* self) {
  std::cerr << "usage: " << self
            << " [--port N] [--token-lifetime SECONDS] [--bridge-port PORT] [--no-pong] [--refuse TEXT] "
               "[--refuse-code N]\n";
  return 2;
}

// The session is taken by value: the coroutine frame then shares ownership, and the session
// outlives every suspension below even if a newer proxy connection arrives meanwhile.
asio::awaitable<void> get(std::shared_ptr<ProxySession> proxy, std::string url) {
  auto tunnel = co_await proxy->OpenTunnel(kWait);
  if (!tunnel) {
    std::cout << "tunnel failed: " << tunnel.error().Text() << std::endl;
    co_return;
  }
  std::string host = url;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  // The request line carries the full URL, the absolute form a forward proxy needs to know where
  // to connect. "Connection: close" asks the web server to end the connection after its answer, so
  // the read loop need not wait for the timer.
  const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: close\r\nUser-Agent: bridge_server\r\n\r\n";
  auto wrote = co_await tunnel->RequestBody->Write(asio::buffer(request));
  if (!wrote) {
    std::cout << "write failed: " << wrote.error().Text() << std::endl;
    co_return;
  }
  co_await tunnel->RequestBody->Flush();
  // The request body stays open while the answer comes: ending it ends the tunnel.
  asio::steady_timer limit(co_await asio::this_coro::executor, kWait);
  // The handler gets its own copy of this handle and so does not refer to the coroutine's locals.
  auto body = tunnel->RequestBody;
  limit.async_wait([body](boost::system::error_code ec) {
    // A cancelled wait completes with an error, so the reset happens just when the time really ran
    // out. The limit covers the whole answer, not each read: one still streaming after ten seconds
    // is cut as well.
    if (!ec) body->Reset(http2::kHttp2Cancel);
  });
  std::string buf(16 << 10, '\0');
  // An error from Read is the one way out of this loop, so its text is printed whatever ended the
  // answer, the timer's reset included.
  for (;;) {
    auto n = co_await tunnel->ResponseBody->Read(asio::buffer(buf));
    if (!n) {
      std::cout << "\n-- tunnel ended: " << n.error().Text() << std::endl;
      break;
    }
    // Written by length, because the bytes may contain zeros and the buffer still holds older data
    // past *n.
    std::cout.write(buf.data(), static_cast<std::streamsize>(*n));
    std::cout.flush();
  }
  // Stops the timer before the body is finished, so a tunnel that ended early is not held to the
  // full wait.
  limit.cancel();
  tunnel->RequestBody->Finish();
}

// Any answer counts as success here, whatever its status; the status and the echoed header are
// printed for the user to judge.
asio::awaitable<void> heartbeat(std::shared_ptr<ProxySession> proxy) {
  auto answer = co_await proxy->Heartbeat(kWait);
  if (!answer) {
    std::cout << "heartbeat failed: " << answer.error().Text() << std::endl;
    co_return;
  }
  std::cout << "heartbeat: status " << answer->Head.Status << ", X-Heartbeat "
            << http2::FindHttp2Header(answer->Head.Headers, "X-Heartbeat") << std::endl;
}

// The line is passed by value because a coroutine must own what it uses after a suspension; the
// server is a reference and has to outlive the loop.
asio::awaitable<void> command(LoopbackBridgeServer& server, std::string line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  // Null stands for "none yet". The pointers are picked once per command, so a reqproxy with a
  // count keeps to the same control connection even if a newer one appears while it sends.
  auto control = server.Controls().empty() ? nullptr : server.Controls().back();
  auto proxy = server.Proxies().empty() ? nullptr : server.Proxies().back();
  if (verb == "status") {
    for (std::size_t i = 0; i < server.Controls().size(); ++i) {
      const auto& c = *server.Controls()[i];
      std::cout << "control " << i << ": ClientId " << c.Auth().ClientId << (c.Upgraded() ? ", upgraded" : "")
                << (c.Ended() ? ", ended: " + c.EndError().Text() : "") << ", " << c.Received().size()
                << " messages received\n";
    }
    for (std::size_t i = 0; i < server.Proxies().size(); ++i) {
      const auto& p = *server.Proxies()[i];
      std::cout << "proxy " << i << ": ClientId " << p.RegProxy().ClientId << (p.Started() ? ", started" : "")
                << (p.Ended() ? ", ended: " + p.EndError().Text() : "") << "\n";
    }
    for (const auto& r : server.Rejected()) std::cout << "rejected: " << r << "\n";
    std::cout << std::flush;
  } else if ((verb == "reqproxy" || verb == "reconnect" || verb == "close") && !control) {
    // This test comes ahead of the three verbs it covers, so their branches below can use control
    // without checking it again. The proxy verbs are guarded in the same way.
    std::cout << "no control connection yet" << std::endl;
  } else if (verb == "reqproxy") {
    // atoi yields 0 for text that is not a number, so "reqproxy abc" sends nothing.
    const int n = arg.empty() ? 1 : std::atoi(arg.c_str());
    for (int i = 0; i < n; ++i) {
      // Messages go out one after another, and a failed one is reported without giving up the
      // rest.
      auto err = co_await control->SendReqProxy();
      if (err) std::cout << "ReqProxy failed: " << err.Text() << std::endl;
    }
  } else if (verb == "reconnect") {
    auto err = co_await control->SendReconnectClient(arg);
    if (err) std::cout << "ReconnectClient failed: " << err.Text() << std::endl;
  } else if (verb == "close") {
    control->Close();
  } else if ((verb == "heartbeat" || verb == "get") && !proxy) {
    std::cout << "no proxy connection yet (send reqproxy first)" << std::endl;
  } else if (verb == "heartbeat") {
    co_await heartbeat(proxy);
  } else if (verb == "get" && !arg.empty()) {
    co_await get(proxy, arg);
  } else if (!verb.empty()) {
    // A get without a URL also ends here once a proxy connection exists; an empty line is ignored.
    std::cout << "unknown command: " << line << std::endl;
  }
}

asio::awaitable<void> readCommands(LoopbackBridgeServer& server, asio::io_context& io) {
  // The descriptor object closes what it is given, so it gets a duplicate and the process keeps
  // its own standard input open.
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  std::string pending;
  for (;;) {
    // The read may bring in more than one line. With "status\nqu" in pending, n is 7: the line is
    // the first 6 characters, erase drops 7, and "qu" waits for the next round to complete it.
    auto [ec, n] = co_await asio::async_read_until(input, asio::dynamic_buffer(pending), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers end of input as an error code instead of an exception. Text after the last
    // newline is dropped.
    if (ec) break;
    std::string line = pending.substr(0, n - 1);
    pending.erase(0, n);
    if (line == "quit") break;
    co_await command(server, std::move(line));
  }
  // Reached by quit and by end of input alike; stopping the context is what lets io.run in main
  // return.
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  BridgeServerOptions options;
  options.Logging = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A value option given as the last argument matches no branch and falls through to the usage
    // text.
    const bool hasValue = i + 1 < argc;
    if (a == "--no-pong") {
      options.AnswerPings = false;
    } else if (a == "--port" && hasValue) {
      options.ListenPort = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--token-lifetime" && hasValue) {
      options.TokenLifetime = std::chrono::seconds(std::atoll(argv[++i]));
    } else if (a == "--bridge-port" && hasValue) {
      options.BridgePort = argv[++i];
    } else if (a == "--refuse" && hasValue) {
      options.UpgradeError = argv[++i];
    } else if (a == "--refuse-code" && hasValue) {
      options.UpgradeErrorCode = std::atoll(argv[++i]);
    } else {
      return usage(argv[0]);
    }
  }
  // Declared before the server and the signal set, and so destroyed after them: their I/O objects
  // must not outlive their context.
  asio::io_context io;
  LoopbackBridgeServer server(io, options);
  std::cout << "bridge server listening on " << server.Address()
            << " (certificate for localhost and 127.0.0.1)\n"
            << "trust it with SSL_CERT_FILE=" << TestCaFile() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Runs as an ordinary handler inside io.run, not in signal context, so calling stop here is
  // allowed.
  signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  // Spawning just queues the coroutine; the first command is read once io.run is going.
  asio::co_spawn(io, readCommands(server, io), asio::detached);
  io.run();
  return 0;
}
