/*
 * Runs real proxy daemons as child processes, and an in-process proxy that hangs up on its
 * clients. Building a ProxyDaemon finds the program, fills a temporary folder with the files it
 * reads, then tries ports until the daemon's own output says that it accepts connections. The
 * Tinyproxy kind owns a second ProxyDaemon, an open squid, which must be ready first because its
 * port goes into tinyproxy's configuration. ClosingProxy shares its State with the coroutines it
 * spawns on the caller's io_context.
 */
#include "support/http_proxies.hpp"

#include "support/child_process.hpp"
#include "support/run_program.hpp"
#include "support/toolkit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace bridge::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 5;
// The bound holds for one attempt, so five silent starts can wait 75 s in all, besides the time
// taken to stop each process.
constexpr auto kStartBound = 15s;  // squid reads its configuration and starts its helpers

// Only the daemons need these, and they run on POSIX systems alone.
#if !defined(_WIN32)

std::string findProgram(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    // An empty PATH entry means the current directory: "/usr/bin::/bin" gives "/usr/bin", "." and
    // "/bin".
    for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir.empty() ? "." : dir);
  }
  // Daemons live in sbin, which a user's PATH often leaves out.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin"}) dirs.emplace_back(dir);
  for (const auto& dir : dirs) {
    std::error_code ec;
    const auto candidate = std::filesystem::path(dir) / name;
    // With the error code, a folder that is missing or cannot be read counts as no match instead
    // of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

// Binding to port 0 lets the system choose. The acceptor closes on return, which frees the port
// for the daemon but also for anyone else.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isSquid(ProxyDaemon::Kind kind) { return kind != ProxyDaemon::Kind::Tinyproxy; }

// Without a pid file several squids can run side by side. The zero shutdown lifetime lets SIGTERM
// end squid at once; otherwise it would wait for open connections, past the 5 s that stop()
// allows.
std::string squidConfig(ProxyDaemon::Kind kind, const std::filesystem::path& dir, std::uint16_t port) {
  std::string c = "http_port 127.0.0.1:" + std::to_string(port) +
                  "\n"
                  "pid_filename none\n"
                  "cache_log " +
                  (dir / "cache.log").string() +
                  "\n"
                  "access_log none\n"
                  "cache deny all\n"
                  "pinger_enable off\n"
                  "coredump_dir " +
                  dir.string() +
                  "\n"
                  "hosts_file " +
                  (dir / "hosts").string() +
                  "\n"
                  "shutdown_lifetime 0 seconds\n";
  switch (kind) {
    case ProxyDaemon::Kind::SquidOpen:
      c += "http_access allow all\n";
      break;
    case ProxyDaemon::Kind::SquidDeny:
      c += "http_access deny all\n";
      break;
    case ProxyDaemon::Kind::SquidBasic:
      // squid takes the first http_access line that matches, so "allow authed" must stand before
      // "deny all". The acl with REQUIRED makes squid ask for credentials when a request brings
      // none.
      c += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (dir / "passwd").string() +
           "\n"
           "auth_param basic children 1 startup=1 idle=1\n"
           "auth_param basic realm bridge-test\n"
           "acl authed proxy_auth REQUIRED\n"
           "http_access allow authed\n"
           "http_access deny all\n";
      break;
    case ProxyDaemon::Kind::SquidNtlm:
      c += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
           "auth_param ntlm children 1 startup=1 idle=1\n"
           "acl authed proxy_auth REQUIRED\n"
           "http_access allow authed\n"
           "http_access deny all\n";
      break;
    case ProxyDaemon::Kind::Tinyproxy:
      break;
  }
  return c;
}

#endif  // !_WIN32

}  // namespace

std::string ProxyDaemon::Program(Kind kind) {
#if defined(_WIN32)
  // Under wine the build machine's daemons are visible through its view of / but cannot be
  // started: the tests skip before they would.
  (void)kind;
  return {};
#else
  // A kind counts as installed only when its helpers are there too: SquidBasic needs openssl to
  // hash the password and the helper that checks it, SquidNtlm its own helper.
  const std::string daemon = findProgram(isSquid(kind) ? "squid" : "tinyproxy");
  if (daemon.empty()) return {};
  std::error_code ec;
  if (kind == Kind::SquidBasic &&
      (findProgram("openssl").empty() || !std::filesystem::exists("/usr/lib/squid/basic_ncsa_auth", ec)))
    return {};
  if (kind == Kind::SquidNtlm && !std::filesystem::exists("/usr/lib/squid/ntlm_fake_auth", ec)) return {};
  // Tinyproxy tunnels through a squid, so it needs both programs. The recursion is one level deep,
  // since SquidOpen does not reach this branch.
  if (kind == Kind::Tinyproxy && Program(Kind::SquidOpen).empty()) return {};
  return daemon;
#endif
}

#if defined(_WIN32)

// Nothing is started here, so Ready() stays false and Port() stays 0.
ProxyDaemon::ProxyDaemon(Kind kind) : kind_(kind) {}
ProxyDaemon::~ProxyDaemon() = default;
bool ProxyDaemon::start() { return false; }
void ProxyDaemon::stop() {}
std::string ProxyDaemon::Log() const { return "proxy daemons are POSIX programs"; }

#else

ProxyDaemon::ProxyDaemon(Kind kind) : kind_(kind) {
  const std::string program = Program(kind);
  if (program.empty()) return;
  dir_ = MakeTempDir("bridge-proxy-");
  // Run as root, squid works as the user proxy, who must read and write here.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  if (kind == Kind::Tinyproxy) {
    upstream_ = std::make_unique<ProxyDaemon>(Kind::SquidOpen);
    if (!upstream_->Ready()) return;
  }
  writeFile(dir_ / "hosts", "127.0.0.1 " + std::string(ProxiedHost) + "\n");
  if (kind == Kind::SquidBasic) {
    auto hashed = RunProgram(findProgram("openssl"), {"passwd", "-apr1", std::string(ProxyPassword)});
    if (hashed.exitStatus != 0) throw std::runtime_error("openssl passwd: " + hashed.err);
    // The output of openssl already ends in a newline, so this makes one complete "user:hash"
    // line.
    writeFile(dir_ / "passwd", std::string(ProxyUser) + ":" + hashed.out);
  }
  for (int attempt = 0; attempt < kAttempts && !ready_; ++attempt) {
    // A squid that found its port taken is still running, so it must end before the next attempt.
    // On the first pass there is no process and this does nothing. The new port must be set before
    // start(), which writes it into the configuration.
    stop();
    port_ = freePort();
    ready_ = start();
  }
}

ProxyDaemon::~ProxyDaemon() {
  // The daemon must be gone before its folder is removed. The upstream squid is a member and is
  // destroyed after this body, so tinyproxy ends before the squid it tunnels through.
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool ProxyDaemon::start() {
  const std::string program = Program(kind_);
  std::vector<std::string> args;
  if (isSquid(kind_)) {
    writeFile(dir_ / "squid.conf", squidConfig(kind_, dir_, port_));
    // -N keeps squid in the foreground as the direct child, so that stop() signals the right
    // process; -d 1 copies its messages to standard error, where the wait below looks for them.
    args = {"-N", "-d", "1", "-f", (dir_ / "squid.conf").string()};
  } else {
    writeFile(dir_ / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                           "\n"
                                           "Listen 127.0.0.1\n"
                                           "Timeout 30\n"
                                           "LogLevel Info\n"
                                           "BasicAuth " +
                                           std::string(ProxyUser) + " " + std::string(ProxyPassword) +
                                           "\n"
                                           "Upstream http 127.0.0.1:" +
                                           std::to_string(upstream_->Port()) + "\n");
    args = {"-d", "-c", (dir_ / "tinyproxy.conf").string()};
  }
  process_ = std::make_unique<ChildProcess>(program, args);
  // Each daemon says when it accepts connections: squid on its standard error, tinyproxy on its
  // standard output. Either says so when its port is taken (tinyproxy then ends, squid carries
  // on without the port).
  const auto stream = isSquid(kind_) ? ChildProcess::Stream::Err : ChildProcess::Stream::Out;
  const std::string_view ready =
      isSquid(kind_) ? "Accepting HTTP Socket connections at" : "Accepting connections.";
  // Only the first phrase, at index 0, means success. A taken port or a timeout gives false, and
  // the constructor goes on to another port.
  return process_->WaitForAny({ready, "Address already in use"}, kStartBound, stream) == 0u;
}

// May be called again after the process is gone. It asks with SIGTERM, waits up to 5 s, then kills
// and waits once more, so it can block for about 10 s.
void ProxyDaemon::stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  if (!process_->WaitForExit(5s)) process_->Signal(SIGKILL);
  (void)process_->WaitForExit(5s);
  process_.reset();
}

std::string ProxyDaemon::Log() const {
  std::string log;
  // The constructor does not stop the last failed attempt, so its output is still here to explain
  // why Ready() is false.
  if (process_) log = process_->Out() + process_->Err();
  // The check keeps an unset folder from turning into a cache.log in the current directory.
  // tinyproxy writes no such file, and a missing file reads as empty text.
  if (!dir_.empty()) log += readFile(dir_ / "cache.log");
  if (upstream_) log += "\nits upstream squid:\n" + upstream_->Log();
  return log;
}

#endif  // _WIN32

std::string ProxyDaemon::Url(std::string_view user, std::string_view password) const {
  std::string userinfo;
  // Without a user the password is ignored. Encoding keeps delimiters in the credentials from
  // splitting the URL: user "a@b" with password "p:1" becomes "a%40b:p%3A1@".
  if (!user.empty()) {
    userinfo = boost::urls::encode(user, boost::urls::unreserved_chars) + ":" +
               boost::urls::encode(password, boost::urls::unreserved_chars) + "@";
  }
  return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
}

struct ClosingProxy::State {
  // The acceptor is bound and listening once this returns, so Port() and Url() work before io
  // runs.
  explicit State(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  // Atomic, so that a test thread can read the count while another thread runs io.
  std::atomic<int> heads{0};
};

namespace {

asio::awaitable<void> closeAfterHead(std::shared_ptr<ClosingProxy::State> state, tcp::socket s) {
  std::string head;
  auto [err, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n",
                                                  asio::as_tuple(asio::use_awaitable));
  // Counted before the close, so a client that sees its connection end after a full head finds
  // that head in Heads(). A client that leaves before the blank line is not counted.
  if (!err) ++state->heads;
  boost::system::error_code ignored;
  s.close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ClosingProxy::State> state) {
  for (;;) {
    auto [err, s] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) co_return;
    // Each connection gets a coroutine of its own, so a client that is slow to send its head does
    // not hold up the next accept.
    asio::co_spawn(state->acceptor.get_executor(), closeAfterHead(state, std::move(s)), asio::detached);
  }
}

}  // namespace

ClosingProxy::ClosingProxy(asio::io_context& io) : state_(std::make_shared<State>(io)) {
  // The loop holds its own share of the state, so the port keeps listening after the ClosingProxy
  // is gone, until accepting fails or io is destroyed.
  asio::co_spawn(io, acceptLoop(state_), asio::detached);
}
std::uint16_t ClosingProxy::Port() const { return state_->acceptor.local_endpoint().port(); }
std::string ClosingProxy::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
int ClosingProxy::Heads() const { return state_->heads; }

}  // namespace bridge::testsupport
