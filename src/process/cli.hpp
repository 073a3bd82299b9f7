#pragma once
// The command line: options, the help and version commands, the environment choice, the
// checks on credentials, the usage text and every message and exit status of this stage.

#include "util/duration.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace bridge::client {

// The parsed command line: one per process, made by ParseArgs and only read afterwards.
struct Options {
  std::string LogTo;
  std::string LogLevel;
  std::string UserEmail;
  std::string Password;
  std::string Token;
  std::string BridgeName;
  std::string TamsorinAPIEndpoint;
  std::vector<std::string> TamsorinBridgeEndpoints;  // "server:port" each
  std::string ProxyType;
  std::string command;
  std::vector<std::string> args;
  std::string outboundSocksProxy;
  std::string applicationHttpProxy;
  util::Duration maxConnectionRetryTime{};
  std::int64_t maxBridgeConnections = 0;  // zero or less: no limit
  std::int64_t maximumFailedPongCount = 0;
  bool enableShutdownNewHostnameOverride = false;
  std::int64_t maximumNumberOfConcurrentEventsPerKey = 0;
  std::int64_t maximumNumberOfHTTP2ParallelStreams = 0;
};

// Either the options to go on with, or the exit status the process must end with (its
// messages already written).
struct ParseOutcome {
  std::optional<Options> options;
  int exitStatus = 0;
};

// `args` are the process's arguments without the program name. Console texts go to `out`
// (standard output) and `err` (standard error, where the usage text goes).
ParseOutcome ParseArgs(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// ParseArgs on the real arguments and streams; ends the process (util::Exit) whenever
// ParseArgs asks for an exit, so it returns only options to go on with.
Options ParseArgsFromProcess(int argc, char** argv);

}  // namespace bridge::client
