// The command line as a user meets it: the real program, its two output streams and its
// exit status, compared byte for byte.

#include "support/run_program.hpp"
#include "util/format.hpp"
#include "util/id.hpp"
#include "util/parse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace bridge {
namespace {

// Written out in full so that any change of wording, order or alignment shows here.
std::string expectedUsage() {
  // Computed in the test process, because the default differs from machine to machine and cannot
  // be a fixed literal.
  const std::string name = util::AutoBridgeName();
  // Without a name the whole clause goes, leading space included, and the option's line ends right
  // after "bridge".
  const std::string nameDefault = name.empty() ? "" : " (default " + util::Quote(name) + ")";
  // Neighbouring literals are joined before the + operators apply, so a break between two pieces
  // adds nothing to the text; a new line of output needs its own \n. Spaces at the end of a piece
  // count, as does the double space in "separated  by".
  return "\n"
         "Usage:\n"
         "  bridge_client <options> <command> \n"
         "\n"
         "Commands:\n"
         "\tbridge help                    Print help\n"
         "\tbridge version                 Print bridge version\n"
         "\n"
         "Options:\n"
         "  -o, --output string                                     Write log messages to this file. "
         "'stdout' and "
         "'none' have special meanings (default \"stdout\")\n"
         "  -l, --log-level string                                  The level of messages to log. One of: "
         "DEBUG, "
         "INFO, WARNING, ERROR (default \"INFO\")\n"
         "  -e, --email string                                      The Tamsorin user email address\n"
         "  -p, --password string                                   The Tamsorin user password\n"
         "      --token string                                      The Tamsorin authentication token\n"
         "  -n, --name string                                       Label identifying the bridge" +
         nameDefault +
         "\n"
         "      --staging                                           Use Tamsorin staging environment\n"
         "      --app2                                              Use app2 environment\n"
         "      --api string                                        Use Tamsorin custom api endpoint\n"
         "  -b, --bridge string                                     Use Tamsorin Bridge custom endpoint(s) "
         "separated  by ';', in the format server:port[;server2:port]\n"
         "      --outbound-socks-proxy string                       Internet access proxy (to reach "
         "Tamsorin), in "
         "the form server:port. It is required to be a SOCKS proxy.\n"
         "      --application-http-proxy string                     Application access HTTP proxy (local "
         "traffic), "
         "in the form server:port.\n"
         "      --max-retry-time duration                           Maximum time to retry connecting to "
         "Tamsorin on "
         "connection failure, in the form of <hours>h<minutes>m<seconds>s.\n"
         "                                                          Examples: 2h10m ; 10s ; 24h (default "
         "5m0s)\n"
         "      --max-connections int                               Maximum number of simultaneous proxy "
         "connections (default -1)\n"
         "      --max-failed-retries int                            Maximum number of failed retries during "
         "heartbeat (default 4)\n"
         "      --enable-shutdown-new-hostname-override             Enable hostname override during "
         "reconnecting "
         "to new bridge server instance\n"
         "      --maximum-number-of-concurrent-events-per-key int   Set the maximum number of concurrent "
         "re-connect events (default 2)\n"
         "      --maximum-number-of-http2-parallel-streams int      Set the maximum number of parallel HTTP2 "
         "streams to use per connection (default 250)\n"
         "\n"
         "If no environment is specified (--staging, --api) production environment will be used.\n";
}

// One run of the program and what it must produce. The two texts are whole streams, so an empty
// one demands that the stream stay empty; it does not mean "not checked".
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string wantOut;
  std::string wantErr;
  // In the table below, 0 goes with the help and version commands, 1 with a command line that
  // parses but cannot be run, and 2 with parse failures and the -h and --help flags.
  int wantStatus;
};

// A parse failure: the message on standard error, the usage, the message again on standard output.
Case parseFailure(std::string name, std::vector<std::string> args, const std::string& message) {
  // For --nope, standard output is the one line "unknown flag: --nope", and standard error is that
  // line followed by the usage. The usage starts with a newline of its own, so a blank line
  // separates the two.
  return Case{std::move(name), std::move(args), message + "\n", message + "\n" + expectedUsage(), 2};
}

// Each row starts the program afresh and compares both streams and the exit status with the row's
// values.
TEST(BridgeClientCommandLine, OutputsAndExitStatuses) {
  const std::string usage = expectedUsage();
  const std::string customApi = "Custom API endpoint provided. Please also provide custom bridge endpoint.\n";
  // Starts with a newline, unlike customApi. Both are expected on standard output, while the usage
  // that goes with them is expected on standard error.
  const std::string oneEnv = "\nPlease select one single environment : --dev or --staging\n";
  // Several rows fix which rule wins. The help and version commands succeed even beside --dev and
  // --staging together, a pair that gives status 1 when no command is named; a parse failure beats
  // the help command. The out-of-range number, 9223372036854775808, is one more than the largest
  // signed 64-bit integer.
  const std::vector<Case> cases = {
      {"help", {"help"}, "", usage, 0},
      {"help without credentials beside bad combos", {"--dev", "--staging", "help"}, "", usage, 0},
      {"version", {"version"}, "4.0\n", "", 0},
      {"version with dev and staging", {"--dev", "--staging", "version"}, "4.0\n", "", 0},
      {"version with api and no bridge", {"--api", "https://x.example", "version"}, "4.0\n", "", 0},
      {"no arguments", {}, "", usage, 1},
      {"dev and staging", {"-e", "a@b.c", "-p", "pw", "--dev", "--staging"}, oneEnv, usage, 1},
      {"api without bridge", {"--token", "t", "--api", "https://x.example/"}, customApi, usage, 1},
      {"email alone", {"--email", "a@b.c"}, "", usage, 1},
      {"password alone", {"-p", "pw"}, "", usage, 1},
      {"short help", {"-h"}, "pflag: help requested\n", usage, 2},
      {"long help", {"--help"}, "pflag: help requested\n", usage, 2},
      {"help after a valid option", {"--token", "t", "--help"}, "pflag: help requested\n", usage, 2},
      parseFailure("unknown flag", {"--nope"}, "unknown flag: --nope"),
      parseFailure("unknown flag with value", {"--nope=1"}, "unknown flag: --nope"),
      parseFailure("unknown shorthand", {"-x"}, "unknown shorthand flag: 'x' in -x"),
      parseFailure("unknown shorthand with rest", {"-xyz"}, "unknown shorthand flag: 'x' in -xyz"),
      parseFailure("missing long value", {"--output"}, "flag needs an argument: --output"),
      parseFailure("missing short value", {"-e"}, "flag needs an argument: 'e' in -e"),
      parseFailure("bad flag syntax", {"---token"}, "bad flag syntax: ---token"),
      parseFailure("bad flag syntax with =", {"--=x"}, "bad flag syntax: --=x"),
      parseFailure(
          "duration without unit", {"--max-retry-time", "10"},
          "invalid argument \"10\" for \"--max-retry-time\" flag: time: missing unit in duration \"10\""),
      parseFailure("invalid duration", {"--max-retry-time=x"},
                   "invalid argument \"x\" for \"--max-retry-time\" flag: time: invalid duration \"x\""),
      parseFailure(
          "invalid int", {"--max-connections", "ten"},
          "invalid argument \"ten\" for \"--max-connections\" flag: strconv.ParseInt: parsing \"ten\": "
          "invalid syntax"),
      parseFailure(
          "int out of range", {"--max-failed-retries=9223372036854775808"},
          "invalid argument \"9223372036854775808\" for \"--max-failed-retries\" flag: strconv.ParseInt: "
          "parsing \"9223372036854775808\": value out of range"),
      parseFailure(
          "invalid switch value", {"--staging=yes"},
          "invalid argument \"yes\" for \"--staging\" flag: strconv.ParseBool: parsing \"yes\": invalid "
          "syntax"),
      parseFailure("parse failure wins over help command", {"help", "--nope"}, "unknown flag: --nope"),
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since the checks below show only the values compared.
    SCOPED_TRACE(c.name);
    const auto got = testsupport::RunProgram(testsupport::ClientUnderTest(BRIDGE_CLIENT_PATH), c.args);
    // A timeout ends the whole test, leaving later rows unrun, because a cut-off run has no
    // complete output to compare. The EXPECT checks carry on, so one row can report both streams
    // and the status together.
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(got.err, c.wantErr);
    EXPECT_EQ(got.exitStatus, c.wantStatus);
  }
}

// The default bridge name is this machine's hardware address, which each build reads on its
// own: its value is masked, the rest of the line kept.
std::string maskNameDefault(std::string text) {
  // The spaces around the option tie the search to its line in the usage.
  const std::string flag = "  -n, --name string ";
  const std::string marker = "(default \"";
  const auto line = text.find(flag);
  // Output without the usage, such as that of the version command, comes back unchanged, so
  // callers can pass either stream without checking.
  if (line == std::string::npos) return text;
  const auto end = text.find('\n', line);
  // The search starts at the name's line because earlier options have quoted defaults too; from
  // the start of the text it would stop at "stdout".
  const auto from = text.find(marker, line);
  // The marker may be absent or belong to a later line. In both cases this line has no default to
  // mask, and the text stays whole, so a default shown by only one of the builds still counts as a
  // difference.
  if (from == std::string::npos || from > end) return text;
  const auto value = from + marker.size();
  const auto close = text.find('"', value);
  if (close == std::string::npos || close > end) return text;
  // Only the characters between the quotes change: (default "abc") becomes (default "<hardware
  // address>"), with close - value being 3.
  return text.replace(value, close - value, "<hardware address>");
}

// The Windows build, run as BRIDGE_CLIENT_UNDER_TEST, prints what this build prints, byte for
// byte: no CR LF, no other wording or alignment from its C runtime or console.
TEST(BridgeClientCommandLine, WindowsBuildPrintsWhatThisBuildPrints) {
  const std::string windows = testsupport::ClientUnderTest(BRIDGE_CLIENT_PATH);
  // The file name's ending is the only test for a Windows build; with any other program the
  // comparison is skipped, not failed.
  if (!windows.ends_with(".exe")) {
    GTEST_SKIP() << "BRIDGE_CLIENT_UNDER_TEST names no Windows build (scripts/windows-build.sh test "
                    "sets it)";
  }
  // By the table above, these cover statuses 0, 1 and 2. The empty entry runs the program with no
  // arguments.
  const std::vector<std::vector<std::string>> commands = {
      {"help"}, {"version"}, {}, {"--nope"}, {"--max-retry-time", "10"}};
  for (const auto& args : commands) {
    std::string name = "bridge_client";
    for (const auto& a : args) name += " " + a;
    SCOPED_TRACE(name);
    // Takes BRIDGE_CLIENT_PATH directly; through ClientUnderTest this would be the Windows build
    // again, compared with itself.
    const auto here = testsupport::RunProgram(BRIDGE_CLIENT_PATH, args);
    const auto there = testsupport::RunProgram(windows, args, std::chrono::seconds(30));
    ASSERT_FALSE(here.timedOut);
    ASSERT_FALSE(there.timedOut);
    // Two silent programs would match each other, so this build must have printed something on at
    // least one stream.
    EXPECT_FALSE(here.err.empty() && here.out.empty());
    // Both sides are masked alike, so the names may differ while the text around them, quotes
    // included, must still agree.
    EXPECT_EQ(maskNameDefault(there.err), maskNameDefault(here.err));
    EXPECT_EQ(maskNameDefault(there.out), maskNameDefault(here.out));
    EXPECT_EQ(there.exitStatus, here.exitStatus);
  }
}

}  // namespace
}  // namespace bridge
