#pragma once
// What a whole-program test runs the real bridge_client against: the fake REST API and any
// number of loopback bridge servers, served by an event loop on a thread of their own while
// the test thread starts the program and waits on its output.
//
// The bridge servers belong to that event loop: the test reaches them only through Call
// (a function run there) and Await (a coroutine run there), both bounded. When one of those
// runs out of time the loop is stopped for good, so nothing it still holds can touch the
// test's variables afterwards; later calls then fail at once.
//
// Every program a test starts has its logs checked when the test ends: its standard output
// and error, and the file it logged to (-o), must show no password, API token or bridge token
// in the clear, whatever the log level; nor the password of a proxy URL given to it.

#include "support/bridge_server.hpp"
#include "support/child_process.hpp"
#include "support/fake_api.hpp"
#include "support/run_program.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bridge::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// A loopback address where nothing listens: a socket bound to a port the system chose, never
// listening, so every connection to it is refused and no other program can take the port.
// Whether the program under test is the Windows build, run under wine. wine hands SIGINT to
// the program as the console's Ctrl-C event, but ends a Windows program on SIGTERM at once
// with no console event, and without a handler Ctrl-C ends it with status 0.
inline bool WindowsProgram() { return testsupport::ClientUnderTest(BRIDGE_CLIENT_PATH).ends_with(".exe"); }

// The first ReqBridge of the nth control connection, and its Auth.
struct ControlSeen {
  msg::Auth auth;
  msg::ReqBridge reqBridge;
};
inline asio::awaitable<util::Result<ControlSeen>> BridgeRequested(testsupport::LoopbackBridgeServer& server,
                                                                  std::size_t nth,
                                                                  testsupport::WaitDuration timeout) {
  auto control = co_await server.WaitForControl(nth, timeout);
  if (!control) co_return control.error();
  auto req = co_await (*control)->WaitForMessage<msg::ReqBridge>(0, timeout);
  if (!req) co_return req.error();
  co_return ControlSeen{(*control)->Auth(), *req};
}

// Reads the tunnel's answer until it holds needle, or it ends or fails.
inline asio::awaitable<std::string> ReadUntil(http2::Http2ClientStream& s, std::string needle) {
  std::string got;
  std::vector<char> buf(16 << 10);
  while (got.find(needle) == std::string::npos) {
    auto n = co_await s.ResponseBody->Read(asio::buffer(buf));
    if (!n) break;
    got.append(buf.data(), *n);
  }
  co_return got;
}

inline asio::awaitable<util::Error> WriteBody(http2::Http2ClientStream& s, std::string bytes) {
  auto n = co_await s.RequestBody->Write(asio::buffer(bytes));
  if (!n) co_return n.error();
  co_await s.RequestBody->Flush();
  co_return util::Error{};
}

// What a page fetched through a tunnel brought: the answer to CONNECT, then the page's.
struct PageReply {
  std::string connect;
  std::string page;
};
// Asks the program for a proxy connection on the nth control connection, opens a tunnel on
// the nth proxy connection, and fetches /index.html of 127.0.0.1:webPort through it until page
// has arrived (or the answer ends).
inline asio::awaitable<util::Result<PageReply>> FetchPage(testsupport::LoopbackBridgeServer& bridge,
                                                          std::size_t control, std::size_t proxyConn,
                                                          std::uint16_t webPort, std::string page,
                                                          testsupport::WaitDuration step) {
  auto err = co_await bridge.Controls().at(control)->SendReqProxy();
  if (err) co_return err;
  auto proxy = co_await bridge.WaitForProxy(proxyConn, step);
  if (!proxy) co_return proxy.error();
  auto tunnel = co_await (*proxy)->OpenTunnel(step);
  if (!tunnel) co_return tunnel.error();
  const std::string target = "127.0.0.1:" + std::to_string(webPort);
  err = co_await WriteBody(*tunnel, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  if (err) co_return err;
  PageReply reply;
  reply.connect = co_await ReadUntil(*tunnel, "\r\n\r\n");
  err = co_await WriteBody(*tunnel,
                           "GET /index.html HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
  if (err) co_return err;
  reply.page = co_await ReadUntil(*tunnel, page);
  co_return reply;
}

class RefusingAddress {
 public:
  explicit RefusingAddress(asio::io_context& io) : socket_(io) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  std::uint16_t Port() const { return socket_.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  asio::ip::tcp::socket socket_;
};

class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture() : work_(asio::make_work_guard(io)) {
    testsupport::InstallTestCa();
    api = std::make_unique<testsupport::FakeApi>(io.get_executor());
    thread_ = std::thread([this] { io.run(); });
  }

  ~ProgramFixture() override {
    StopLoop();
    std::error_code ignored;
    if (!logDir_.empty()) std::filesystem::remove_all(logDir_, ignored);
    // Torn down while the loop stands still, as the servers require.
    bridges.clear();
    others.clear();
    api.reset();
  }

  // Stops the event loop and waits for its thread; idempotent.
  void StopLoop() {
    stopped_ = true;
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs f on the event loop and hands back its result; the test fails (and the loop stops)
  // when it does not finish within the bound.
  template <class F>
  auto Call(F f, std::chrono::seconds bound = 10s) -> decltype(f()) {
    using R = decltype(f());
    if (stopped_) throw std::runtime_error("the event loop has stopped");
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    asio::post(io, [done, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          done->set_value();
        } else {
          done->set_value(f());
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    if (future.wait_for(bound) != std::future_status::ready) {
      StopLoop();
      throw std::runtime_error("call on the event loop timed out");
    }
    return future.get();
  }

  // Runs the coroutine on the event loop to its end, at most bound; an exception from it is
  // rethrown here. The coroutine's own waits should be bounded more tightly than this.
  template <class T>
  T Await(asio::awaitable<T> work, std::chrono::seconds bound = 30s) {
    if (stopped_) throw std::runtime_error("the event loop has stopped");
    // Results need not have a default value: the coroutine hands its result over in a slot.
    auto slot = std::make_shared<std::optional<T>>();
    auto future = asio::co_spawn(io, fill(slot, std::move(work)), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
      StopLoop();
      throw std::runtime_error("coroutine on the event loop timed out");
    }
    future.get();
    return std::move(**slot);
  }

  // A new loopback bridge server, made on the event loop.
  testsupport::LoopbackBridgeServer& AddBridge(testsupport::BridgeServerOptions options = {}) {
    auto* made = Call([this, options] {
      bridges.push_back(std::make_unique<testsupport::LoopbackBridgeServer>(io, options));
      return bridges.back().get();
    });
    return *made;
  }

  // Any other server on the event loop, made there and kept until the end of the test.
  template <class T, class... A>
  T& Make(A... args) {
    return *Call([this, args...] {
      auto made = std::make_shared<T>(args...);
      others.push_back(made);
      return made.get();
    });
  }

  // The command line against the fake API and the given endpoints, then extra.
  std::vector<std::string> Args(const std::string& endpoints, std::vector<std::string> extra) const {
    std::vector<std::string> args{"--api", api->BaseUrl(), "--bridge", endpoints};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts the real program, with env added to its environment; it trusts the test CA. The
  // passwords of proxy URLs in env count as secrets of the run.
  std::shared_ptr<testsupport::ChildProcess> Start(const std::vector<std::string>& args, Env env = {}) {
    std::vector<std::string> envSecrets;
    for (const auto& [name, value] : env) {
      auto url = boost::urls::parse_uri(value);
      if (!url || !url->has_password()) continue;
      envSecrets.push_back(url->password());
      envSecrets.emplace_back(url->encoded_password());
    }
    env.emplace_back("SSL_CERT_FILE", testsupport::TestCaFile());
    auto program = std::make_shared<testsupport::ChildProcess>(
        testsupport::ClientUnderTest(BRIDGE_CLIENT_PATH), args, env);
    started_.push_back({program, args, api->GetAccount().Password, api->GetAccount().Token, envSecrets});
    return program;
  }

  // A path for a program's log file, in a folder of this test's own that is removed after
  // the logs have been checked.
  std::string LogFile(const std::string& name) {
    if (logDir_.empty()) {
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      logDir_ = std::filesystem::temp_directory_path() /
                ("bridge-e2e-" + std::to_string(::getpid()) + "-" + test->name());
      std::filesystem::create_directories(logDir_);
    }
    return (logDir_ / name).string();
  }

  // The secret values each started program saw (its command line's password and token, the
  // account's, every bridge token the bridge servers issued), each looked for in its logs.
  void TearDown() override {
    std::vector<std::string> bridgeTokens;
    if (!stopped_) {
      bridgeTokens = Call([this] {
        std::vector<std::string> tokens;
        for (const auto& b : bridges)
          for (const auto& c : b->Controls())
            for (const auto& t : c->IssuedTokens()) tokens.push_back(t);
        return tokens;
      });
    }
    for (const auto& s : started_) {
      std::vector<std::string> secrets = bridgeTokens;
      secrets.push_back(s.accountPassword);
      secrets.push_back(s.accountToken);
      secrets.insert(secrets.end(), s.envSecrets.begin(), s.envSecrets.end());
      std::string logFile;
      for (std::size_t i = 0; i + 1 < s.args.size(); ++i) {
        const std::string& a = s.args[i];
        if (a == "-p" || a == "--password" || a == "--token") secrets.push_back(s.args[i + 1]);
        if (a == "-o" || a == "--output") logFile = s.args[i + 1];
      }
      std::vector<std::pair<std::string, std::string>> logs{{"standard output", s.program->Out()},
                                                            {"standard error", s.program->Err()}};
      if (!logFile.empty() && std::filesystem::exists(logFile)) {
        std::ifstream in(logFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        logs.emplace_back("log file " + logFile, text.str());
      }
      for (const auto& secret : secrets) {
        // Short values (a one-letter password in a table of cases) would match ordinary text.
        if (secret.size() < 4) continue;
        for (const auto& [where, text] : logs) {
          EXPECT_EQ(text.find(secret), std::string::npos)
              << "a secret, " << secret << ", is in the clear in the " << where
              << " of the program started with " << ::testing::PrintToString(s.args) << ":\n"
              << text;
        }
      }
    }
  }

  asio::io_context io;
  std::unique_ptr<testsupport::FakeApi> api;
  std::vector<std::unique_ptr<testsupport::LoopbackBridgeServer>> bridges;
  std::vector<std::shared_ptr<void>> others;

 private:
  template <class T>
  static asio::awaitable<void> fill(std::shared_ptr<std::optional<T>> slot, asio::awaitable<T> work) {
    slot->emplace(co_await std::move(work));
  }

  struct Started {
    std::shared_ptr<testsupport::ChildProcess> program;
    std::vector<std::string> args;
    std::string accountPassword, accountToken;
    std::vector<std::string> envSecrets;
  };

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<Started> started_;
  std::filesystem::path logDir_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace bridge::e2e
