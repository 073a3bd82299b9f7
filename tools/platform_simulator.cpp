// The platform on one machine, to run the bridge client against by hand or from a script: a
// fake REST API, a bridge server, and the cloud side's entry into the tunnels (a forward
// proxy port for curl or a browser). Everything listens on 127.0.0.1 and serves certificates
// of a throw-away test CA, which the client trusts through SSL_CERT_FILE. Once ready it
// prints the client's command line and a curl line to try. POSIX only.

#include "support/bridge_server.hpp"
#include "support/fake_api.hpp"
#include "support/test_ca.hpp"
#include "tunnel_entry.hpp"

#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#if !defined(_WIN32)
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using namespace bridge;
using namespace bridge::testsupport;

namespace {

// Puts a fake REST API, a bridge server and a forward-proxy entry on one io_context and keeps them
// running until a signal, or a quit or end of input at a terminal. main parses the options into
// Settings, builds the three parts, prints how to reach them and, if asked, writes the same
// addresses to a ready file before it enters io.run. From then on watchConnections polls the
// bridge server's lists and reports changes, while readCommands, started just for a terminal,
// feeds lines to command. Both coroutines hold references to the server in main, so it has to stay
// alive while the loop runs.
constexpr auto kWait = std::chrono::seconds(10);

// Goes to standard output for --help and to standard error after a bad option. The defaults are
// repeated here as plain text, so a change to Settings or kWait has to be made here too.
constexpr std::string_view kUsage = R"(usage: platform_simulator [options]

A loopback stand-in for the platform: a REST API, a bridge server and a tunnel entry, all on
127.0.0.1 with certificates of a throw-away test CA. Once ready it prints the bridge_client
command line to run against it and a curl line that fetches a page through the tunnel.
The REST API's port is always chosen by the system.

  --bridge-port N       bridge server port (default 0: chosen by the system)
  --entry-port N        tunnel entry port, a forward proxy for curl or a browser
                        (default 0: chosen by the system)
  --email TEXT          the account's e-mail (default user@example.com)
  --password TEXT       the account's password (default s3cret)
  --wait SECONDS        how long a tunnel waits for a client and its proxy connection
                        (default 10)
  --ready-file PATH     once ready, write the addresses there as key=value lines:
                        api, bridge, entry, entry_port, ca_file, email, password, pid
  --server-log          log the bridge server's own connection lines
  --no-pong             leave the client's pings unanswered
  --token-lifetime S    lifetime of the first bridge token in seconds (default 3600)
  --refuse TEXT         refuse every control connection with this error text
  --refuse-code N       the error code sent with --refuse (default 0)
  --upgrade-reply HEX   answer every Auth with these bytes (hexadecimal) in place of
                        UpgradeToHTTP2Tunnel, then close: a garbage, cut or oversized
                        frame for fault tests
  -h, --help            this text

Commands on standard input, one a line, when it is a terminal:
  status                the connections so far
  reqproxy [n]          n ReqProxy messages on the newest control connection
  reconnect host:port   ReconnectClient on the newest control connection
  close                 close the newest control connection
  heartbeat             a heartbeat probe on the newest proxy connection
  quit
Ctrl-C or SIGTERM ends it.
)";

// Filled by parse and read by main, which hands server to the bridge server and account to the
// REST API. An empty readyFile means that no file is written or removed.
struct Settings {
  BridgeServerOptions server;
  ApiAccount account;
  std::uint16_t entryPort = 0;
  std::chrono::seconds wait = kWait;
  std::string readyFile;
};

// Accepts a whole non-negative decimal number or nothing. For "80x" strtol stops at the x, so *end
// is not the terminator and the result is empty; for "" end never moves from text. A value too
// large comes back as LONG_MAX, which the port check in parse then turns down.
std::optional<long> number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

// Two digits make one byte, so an odd length is refused outright. Empty text is valid and gives an
// empty string, which differs from the nullopt of a bad digit.
std::optional<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char c : text.substr(i, 2)) {
      // The position in the digit string is the digit's value. For "1F" value goes 0, then 0*16+1
      // = 1, then 1*16+15 = 31.
      const auto digit = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(c)));
      if (digit == std::string_view::npos) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// Parses argv into settings; an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Settings& s) {
  // Options are applied from left to right, so a repeated one keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Options without a value are handled and skipped first, because everything past the check
    // below is taken to have one.
    if (a == "--no-pong") {
      s.server.AnswerPings = false;
      continue;
    }
    if (a == "--server-log") {
      s.server.Logging = true;
      continue;
    }
    // Names are not looked up yet at this point, so a misspelt last option lands here too; hence
    // the double wording of the message.
    if (i + 1 >= argc) {
      std::cerr << "platform_simulator: unknown option or missing value: " << a << "\n" << kUsage;
      return 2;
    }
    // The next argument is consumed whatever it looks like: "--refuse --no-pong" makes "--no-pong"
    // the error text.
    const char* value = argv[++i];
    // Tried on every value, but a failure matters just for the numeric options. That one check up
    // front is what lets their branches below read *n without testing it.
    const auto n = number(value);
    const bool port = a == "--bridge-port" || a == "--entry-port";
    const bool numeric = port || a == "--wait" || a == "--token-lifetime" || a == "--refuse-code";
    // The empty case is tested first, so *n is not read without a value. Port 0 passes and leaves
    // the choice to the system; 65535 is the highest that passes, so the casts to 16 bits below
    // lose nothing.
    if (numeric && (!n || (port && *n > 65535))) {
      std::cerr << "platform_simulator: bad value for " << a << ": " << value << "\n";
      return 2;
    }
    if (a == "--bridge-port") {
      s.server.ListenPort = static_cast<std::uint16_t>(*n);
    } else if (a == "--entry-port") {
      s.entryPort = static_cast<std::uint16_t>(*n);
    } else if (a == "--wait") {
      s.wait = std::chrono::seconds(*n);
    } else if (a == "--token-lifetime") {
      s.server.TokenLifetime = std::chrono::seconds(*n);
    } else if (a == "--refuse-code") {
      s.server.UpgradeErrorCode = *n;
    } else if (a == "--refuse") {
      s.server.UpgradeError = value;
    } else if (a == "--upgrade-reply") {
      auto bytes = fromHex(value);
      // Checked here rather than with the numbers, since hexadecimal text such as "00ff" would not
      // pass number.
      if (!bytes) {
        std::cerr << "platform_simulator: bad value for " << a << ": " << value << "\n";
        return 2;
      }
      s.server.UpgradeReplyRaw = *bytes;
    } else if (a == "--email") {
      s.account.Email = value;
    } else if (a == "--password") {
      s.account.Password = value;
    } else if (a == "--ready-file") {
      s.readyFile = value;
    } else {
      std::cerr << "platform_simulator: unknown option: " << a << "\n" << kUsage;
      return 2;
    }
  }
  // No status means the settings are complete and main goes on.
  return std::nullopt;
}

// Single quotes when the text holds anything a shell would read specially.
std::string shellQuoted(const std::string& text) {
  // Plain text is returned as it is to keep the printed command readable. Empty text must still be
  // quoted, or the argument would vanish from the command line.
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "@%+=:,./_-") == std::string::npos) {
    return text;
  }
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Also handed to the tunnel entry as its log function, so its lines and those of watchConnections
// share one format. The stamp needs 9 of the 16 bytes: eight characters and the terminator.
void say(const std::string& line) {
  char stamp[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
  std::cout << stamp << " " << line << std::endl;
}

// Written beside and renamed into place, so a script polling for it never reads half of it.
bool writeReadyFile(const std::string& path, const std::string& contents) {
  // Kept in the same directory as the target, since a rename works as one step just within a file
  // system.
  const std::string partial = path + ".partial";
  {
    // The inner block closes the stream before the rename. Truncating clears what an interrupted
    // earlier run may have left.
    std::ofstream out(partial, std::ios::trunc);
    out << contents;
    // The flush pushes the data out while a failure can still be reported. It also catches a file
    // that could not be opened, because the stream is then already in a failed state.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  // The error_code overload reports failure through the return value instead of throwing; on POSIX
  // an existing file at path is replaced.
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

// Reports connections as they come and go; the bridge server itself keeps quiet by default.
asio::awaitable<void> watchConnections(LoopbackBridgeServer& server) {
  // What has been reported so far, kept as counts and as flags by index. This relies on the
  // server's lists only growing: an entry removed from the front would shift every later number.
  std::size_t controlsSeen = 0, proxiesSeen = 0, rejectedSeen = 0;
  std::vector<bool> upgraded, ended;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    const auto& controls = server.Controls();
    // Gives each new connection its two flags first, so that the loop below can index them by i.
    for (; controlsSeen < controls.size(); ++controlsSeen) {
      upgraded.push_back(false);
      ended.push_back(false);
    }
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const auto& c = *controls[i];
      // Both tests run in each round, in this order, so a connection that came up and ended
      // between two ticks still gets both lines. One that ended without an upgrade gets just the
      // second.
      if (c.Upgraded() && !upgraded[i]) {
        upgraded[i] = true;
        say("control connection " + std::to_string(i) + " from client " + c.Auth().ClientId + " is up");
      }
      if (c.Ended() && !ended[i]) {
        ended[i] = true;
        say("control connection " + std::to_string(i) + " ended: " + c.EndError().Text());
      }
    }
    const auto& proxies = server.Proxies();
    // Proxy connections are announced once, on arrival; their end shows in the status command
    // instead.
    for (; proxiesSeen < proxies.size(); ++proxiesSeen) {
      say("proxy connection " + std::to_string(proxiesSeen) + " from client " +
          proxies[proxiesSeen]->RegProxy().ClientId);
    }
    const auto& rejected = server.Rejected();
    for (; rejectedSeen < rejected.size(); ++rejectedSeen)
      say("connection rejected: " + rejected[rejectedSeen]);
    tick.expires_after(std::chrono::milliseconds(200));
    // The pause gives the other coroutines their turn. The loop has no exit of its own and simply
    // stops being resumed when the context is stopped.
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Asio reads a terminal only through POSIX descriptors: the Windows build takes no commands.
#if !defined(_WIN32)
asio::awaitable<void> command(LoopbackBridgeServer& server, std::string line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  // Looked up anew for each command, so after a reconnect the next line acts on the new
  // connection. Null means that there has been none.
  auto control = server.Controls().empty() ? nullptr : server.Controls().back();
  auto proxy = server.Proxies().empty() ? nullptr : server.Proxies().back();
  if (verb == "status") {
    // There is no suspension inside these loops, so no other coroutine on this thread can run
    // between two lines of the listing.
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
    // Catches a missing control connection for three verbs at once; the branches that follow rely
    // on it being set.
    std::cout << "no control connection yet" << std::endl;
  } else if (verb == "reqproxy") {
    // Without a number one message is sent; zero, a negative count or text that atoi reads as 0
    // sends none.
    const int n = arg.empty() ? 1 : std::atoi(arg.c_str());
    for (int i = 0; i < n; ++i) {
      auto err = co_await control->SendReqProxy();
      if (err) std::cout << "ReqProxy failed: " << err.Text() << std::endl;
    }
  } else if (verb == "reconnect") {
    auto err = co_await control->SendReconnectClient(arg);
    if (err) std::cout << "ReconnectClient failed: " << err.Text() << std::endl;
  } else if (verb == "close") {
    control->Close();
  } else if (verb == "heartbeat" && !proxy) {
    std::cout << "no proxy connection yet (send reqproxy first)" << std::endl;
  } else if (verb == "heartbeat") {
    // Bounded by the fixed kWait. The --wait option does not reach this call; it sets how long the
    // tunnel entry waits for a client.
    auto answer = co_await proxy->Heartbeat(kWait);
    if (!answer) {
      std::cout << "heartbeat failed: " << answer.error().Text() << std::endl;
    } else {
      std::cout << "heartbeat: status " << answer->Head.Status << ", X-Heartbeat "
                << http2::FindHttp2Header(answer->Head.Headers, "X-Heartbeat") << std::endl;
    }
  } else if (!verb.empty()) {
    std::cout << "unknown command: " << line << std::endl;
  }
}

asio::awaitable<void> readCommands(LoopbackBridgeServer& server, asio::io_context& io) {
  // Owns and later closes a duplicate, leaving the process's standard input itself open.
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, asio::dynamic_buffer(pending), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // n counts up to and including the newline, so n - 1 leaves it out of the line, while the
    // erase removes all n and keeps any further input for the next round.
    std::string line = pending.substr(0, n - 1);
    pending.erase(0, n);
    if (line == "quit") break;
    // Awaited here, so commands run strictly in the order typed and their output does not mix.
    co_await command(server, std::move(line));
  }
  io.stop();
}
#endif

// The name tells the two spawned coroutines apart in the failure message, which otherwise has the
// same wording for both.
task::TaskLog taskLog(std::string task) {
  return {"platform simulator task failed: %v; stack: %v", std::move(task), nullptr};
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Done before anything listens, so --help or a bad option ends the program without opening a
  // port.
  if (auto status = parse(argc, argv, settings)) return *status;

  InstallTestCa();
  asio::io_context io;
  // Built after io and before entry, which is given a reference to it. Destruction runs in
  // reverse, so the entry goes first and the context last.
  LoopbackBridgeServer server(io, settings.server);
  FakeApi api(io.get_executor(), ServerCert::Good, settings.account);
  tools::TunnelEntryOptions entryOptions;
  entryOptions.Port = settings.entryPort;
  entryOptions.ClientWait = settings.wait;
  entryOptions.Log = say;
  tools::TunnelEntry entry(io, server, entryOptions);

  const auto& account = api.GetAccount();
  std::ostringstream client;
  // The path, e-mail and password may hold spaces or quotes, so they go through shellQuoted to let
  // the printed line be pasted into a shell as it stands.
  client << "SSL_CERT_FILE=" << shellQuoted(TestCaFile()) << " " << shellQuoted(BRIDGE_CLIENT_PATH)
         << " --api " << api.BaseUrl() << " --bridge " << server.Address() << " -e "
         << shellQuoted(account.Email) << " -p " << shellQuoted(account.Password);
  std::cout << "platform simulator ready\n"
            << "  REST API      " << api.BaseUrl() << " (account " << account.Email << ")\n"
            << "  bridge server " << server.Address() << "\n"
            << "  tunnel entry  " << entry.Address() << " (a forward proxy into the client's network)\n"
            << "  test CA       " << TestCaFile() << "\n\n"
            << "Run the bridge client against it:\n  " << client.str() << "\n\n"
            << "Then fetch a page of the client's machine through the tunnel (a web server on port 8080):\n"
            << "  curl -x http://" << entry.Address() << " http://127.0.0.1:8080/\n"
            << std::endl;
  // Written once all three parts exist, so the ports in it are the real ones even where the
  // options left the choice to the system. A script can wait for this file instead of parsing the
  // output.
  if (!settings.readyFile.empty()) {
    std::ostringstream ready;
    ready << "api=" << api.BaseUrl() << "\nbridge=" << server.Address() << "\nentry=" << entry.Address()
          << "\nentry_port=" << entry.Port() << "\nca_file=" << TestCaFile() << "\nemail=" << account.Email
          << "\npassword=" << account.Password << "\npid=" << ::getpid() << "\n";
    if (!writeReadyFile(settings.readyFile, ready.str())) {
      std::cerr << "platform_simulator: cannot write " << settings.readyFile << "\n";
      // A script waiting for the file would otherwise wait for ever, so failing to write it ends
      // the program.
      return 1;
    }
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  asio::co_spawn(io, watchConnections(server), task::OnTaskEnd(taskLog("watchConnections")));
#if !defined(_WIN32)
  // End of input stops the whole simulator, so commands are read just from a terminal. Started by
  // a script with input from /dev/null or a closed pipe, it keeps running until a signal comes.
  if (::isatty(STDIN_FILENO)) {
    asio::co_spawn(io, readCommands(server, io), task::OnTaskEnd(taskLog("readCommands")));
  }
#endif
  io.run();
  // Reached after a signal or quit, so a later run does not find old addresses. A killed process
  // leaves the file behind, and the pid in it lets a script tell.
  if (!settings.readyFile.empty()) std::filesystem::remove(settings.readyFile);
  return 0;
}
