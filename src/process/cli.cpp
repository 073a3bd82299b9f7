/*
 * Turns the argument list into either a filled Options or an exit status whose messages are
 * already written. ParseArgs declares the flags, parses, copies the values over and then decides
 * in a fixed order: commands, conflicting environments, endpoints, credentials. Short messages go
 * to out and the usage text to err, both given by the caller, so it can run without the real
 * console. Ending the process is left to ParseArgsFromProcess, which supplies the real arguments
 * and streams.
 */
#include "process/cli.hpp"

#include "platform/args.hpp"
#include "process/environments.hpp"
#include "process/flagset.hpp"
#include "util/exit.hpp"
#include "util/id.hpp"
#include "version/version.hpp"

#include <chrono>
#include <iostream>

namespace bridge::client {
namespace {

constexpr std::string_view kUsageHeader =
    "\nUsage:\n  bridge_client <options> <command> \n\nCommands:\n"
    "\tbridge help                    Print help\n"
    "\tbridge version                 Print bridge version\n\nOptions:\n";
constexpr std::string_view kUsageFooter =
    "\nIf no environment is specified (--staging, --api) production environment will be used.\n";

// The names here are spelled again in the getters of ParseArgs, so a rename has to be made in both
// places. '\0' as the second argument means the option has no short form.
void defineOptions(FlagSet& flags) {
  using namespace std::chrono_literals;
  flags.String("output", 'o', "stdout",
               "Write log messages to this file. 'stdout' and 'none' have special meanings");
  flags.String("log-level", 'l', "INFO", "The level of messages to log. One of: DEBUG, INFO, WARNING, ERROR");
  flags.String("email", 'e', "", "The Tamsorin user email address");
  flags.String("password", 'p', "", "The Tamsorin user password");
  flags.String("token", '\0', "", "The Tamsorin authentication token");
  // The automatic name applies only when the option is absent; an explicit "--name=" stays empty
  // at this stage.
  flags.String("name", 'n', util::AutoBridgeName(), "Label identifying the bridge");
  flags.String("type", 't', "HTTP", "Type of proxy : SOCKS or HTTP. Defaults to HTTP");
  flags.Bool("dev", '\0', false, "Use Tamsorin development environment");
  flags.Bool("staging", '\0', false, "Use Tamsorin staging environment");
  flags.Bool("app2", '\0', false, "Use app2 environment");
  flags.String("api", '\0', "", "Use Tamsorin custom api endpoint");
  flags.String(
      "bridge", 'b', "",
      "Use Tamsorin Bridge custom endpoint(s) separated  by ';', in the format server:port[;server2:port]");
  flags.String(
      "outbound-socks-proxy", '\0', "",
      "Internet access proxy (to reach Tamsorin), in the form server:port. It is required to be a SOCKS "
      "proxy.");
  flags.String("application-http-proxy", '\0', "",
               "Application access HTTP proxy (local traffic), in the form server:port.");
  flags.Duration("max-retry-time", '\0', 5min,
                 "Maximum time to retry connecting to Tamsorin on connection failure, in the form of "
                 "<hours>h<minutes>m<seconds>s.\nExamples: 2h10m ; 10s ; 24h");
  // The default of -1 means no limit, as does any other value of zero or less.
  flags.Int("max-connections", '\0', -1, "Maximum number of simultaneous proxy connections");
  flags.Int("max-failed-retries", '\0', 4, "Maximum number of failed retries during heartbeat");
  flags.Bool("enable-shutdown-new-hostname-override", '\0', false,
             "Enable hostname override during reconnecting to new bridge server instance");
  flags.Int("maximum-number-of-concurrent-events-per-key", '\0', 2,
            "Set the maximum number of concurrent re-connect events");
  flags.Int("maximum-number-of-http2-parallel-streams", '\0', 250,
            "Set the maximum number of parallel HTTP2 streams to use per connection");
  // Hidden options drop out of the usage text but are still parsed, so "-t SOCKS" works.
  flags.MarkHidden("dev");
  flags.MarkHidden("type");
}

// Every ";" separates two entries; empty pieces and blanks are kept as they are.
std::vector<std::string> splitEndpoints(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto pos = text.find(';');
    // When no ";" is left, pos is npos and substr takes the whole rest, so the last piece is
    // stored before the loop ends. "h:1;;h:2;" gives "h:1", "", "h:2" and "".
    out.emplace_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    text.remove_prefix(pos + 1);
  }
}

ParseOutcome exitWith(int status) { return ParseOutcome{std::nullopt, status}; }

}  // namespace

ParseOutcome ParseArgs(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet flags(err);
  defineOptions(flags);
  // The lambda refers to flags and err, so it is valid only during this call. Storing it in flags
  // lets the parser print the same usage text.
  auto usage = [&] { err << kUsageHeader << flags.FlagUsages() << kUsageFooter; };
  flags.Usage = usage;

  // A true value means failure here. The message goes to out, and status 2 sets a syntax error
  // apart from the refusals below, which give 1.
  if (auto parseErr = flags.Parse(args)) {
    out << parseErr.Text() << '\n';
    return exitWith(2);
  }

  std::string api = flags.GetString("api");
  if (!api.empty() && api.back() == '/') api.pop_back();
  const auto& positionals = flags.Args();

  Options o;
  o.LogTo = flags.GetString("output");
  o.LogLevel = flags.GetString("log-level");
  o.UserEmail = flags.GetString("email");
  o.Password = flags.GetString("password");
  o.Token = flags.GetString("token");
  o.BridgeName = flags.GetString("name");
  o.TamsorinAPIEndpoint = api;
  o.ProxyType = flags.GetString("type");
  o.command = positionals.empty() ? std::string() : positionals.front();
  o.outboundSocksProxy = flags.GetString("outbound-socks-proxy");
  o.applicationHttpProxy = flags.GetString("application-http-proxy");
  o.maxConnectionRetryTime = flags.GetDuration("max-retry-time");
  o.maxBridgeConnections = flags.GetInt("max-connections");
  o.maximumFailedPongCount = flags.GetInt("max-failed-retries");
  o.enableShutdownNewHostnameOverride = flags.GetBool("enable-shutdown-new-hostname-override");
  o.maximumNumberOfConcurrentEventsPerKey = flags.GetInt("maximum-number-of-concurrent-events-per-key");
  o.maximumNumberOfHTTP2ParallelStreams = flags.GetInt("maximum-number-of-http2-parallel-streams");

  // Commands come before every check so that help and version work without credentials.
  if (o.command == "help") {
    usage();
    return exitWith(0);
  }
  if (o.command == "version") {
    out << version::MmVersion << '\n';
    return exitWith(0);
  }
  // Any other first word is not an error: the command becomes "default" and the word stays in
  // args.
  o.command = "default";

  const bool dev = flags.GetBool("dev");
  const bool staging = flags.GetBool("staging");
  // Only this pair is refused. --app2 next to either of them is simply outranked in the chain
  // below.
  if (dev && staging) {
    out << "\nPlease select one single environment : --dev or --staging\n";
    usage();
    return exitWith(1);
  }

  // Still null after the chain means a custom API address was given without any environment
  // switch. The order sets the precedence: dev, staging, app2, then production when there is no
  // address.
  const Environment* env = nullptr;
  if (dev) {
    env = &DevelopmentEnvironment();
  } else if (staging) {
    env = &StagingEnvironment();
  } else if (flags.GetBool("app2")) {
    env = &App2Environment();
  } else if (api.empty()) {
    env = &ProductionEnvironment();
  }
  if (env != nullptr) {
    // Overwrites the address copied from --api above, so a switch wins over it, and --bridge is
    // not read on this path.
    o.TamsorinAPIEndpoint = env->APIEndpoint;
    o.TamsorinBridgeEndpoints = env->BridgeEndpoints;
  } else {
    const std::string& bridge = flags.GetString("bridge");
    if (bridge.empty()) {
      out << "Custom API endpoint provided. Please also provide custom bridge endpoint.\n";
      usage();
      return exitWith(1);
    }
    o.TamsorinBridgeEndpoints = splitEndpoints(bridge);
  }

  // E-mail and password count only as a pair, while a token is enough alone, even beside a lone
  // e-mail.
  const bool login = !o.UserEmail.empty() && !o.Password.empty();
  if (!login && o.Token.empty()) {
    usage();
    return exitWith(1);
  }

  o.args = positionals;
  return ParseOutcome{std::move(o), 0};
}

Options ParseArgsFromProcess(int argc, char** argv) {
  const std::vector<std::string> args = platform::ProcessArguments(argc, argv);
  ParseOutcome outcome = ParseArgs(args, std::cout, std::cerr);
  // util::Exit must not return, because the next line reads the options without another check.
  if (!outcome.options) util::Exit(outcome.exitStatus);
  return std::move(*outcome.options);
}

}  // namespace bridge::client
