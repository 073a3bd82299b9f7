/*
 * Checks the command line through ParseArgs, with string streams in place of the console, and then
 * two behaviours of FlagSet that are easier to see directly. Most tests are tables: a row gives
 * the arguments and the expected options, status or text, and SCOPED_TRACE names the row that
 * failed. The parse helper gathers the outcome and both streams, and withToken adds accepted
 * credentials so that a row fails only for its own reason. Accepted command lines are also
 * expected to print nothing.
 */
#include "process/cli.hpp"

#include "process/environments.hpp"
#include "process/flagset.hpp"
#include "util/id.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace bridge::client {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

Parsed parse(const Strings& args) {
  std::ostringstream out, err;
  // The two texts start empty and are filled afterwards, because the streams hold nothing until
  // ParseArgs has returned.
  Parsed p{ParseArgs(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Accepted credentials, so each row only adds what it is about.
Strings withToken(Strings args) {
  // The token goes in front so that a row's own arguments cannot swallow it: placed after a "--"
  // it would become a positional, and after an option lacking its value it would be taken as that
  // value.
  args.insert(args.begin(), {"--token", "tok"});
  return args;
}

TEST(ParseArgs, Defaults) {
  // Logs in by e-mail and password instead of withToken, so that the token's own default can be
  // checked too.
  const auto p = parse({"-e", "a@b.c", "-p", "pw"});
  ASSERT_TRUE(p.outcome.options) << p.err;
  const Options& o = *p.outcome.options;
  EXPECT_EQ(o.LogTo, "stdout");
  EXPECT_EQ(o.LogLevel, "INFO");
  EXPECT_EQ(o.UserEmail, "a@b.c");
  EXPECT_EQ(o.Password, "pw");
  EXPECT_EQ(o.Token, "");
  EXPECT_EQ(o.BridgeName, util::AutoBridgeName());
  EXPECT_EQ(o.ProxyType, "HTTP");
  // The command reads "default" although no word was given, while args stays empty.
  EXPECT_EQ(o.command, "default");
  EXPECT_TRUE(o.args.empty());
  EXPECT_EQ(o.outboundSocksProxy, "");
  EXPECT_EQ(o.applicationHttpProxy, "");
  EXPECT_EQ(o.maxConnectionRetryTime, 5min);
  EXPECT_EQ(o.maxBridgeConnections, -1);
  EXPECT_EQ(o.maximumFailedPongCount, 4);
  EXPECT_FALSE(o.enableShutdownNewHostnameOverride);
  EXPECT_EQ(o.maximumNumberOfConcurrentEventsPerKey, 2);
  EXPECT_EQ(o.maximumNumberOfHTTP2ParallelStreams, 250);
  EXPECT_EQ(o.TamsorinAPIEndpoint, ProductionEnvironment().APIEndpoint);
  EXPECT_EQ(o.TamsorinBridgeEndpoints, ProductionEnvironment().BridgeEndpoints);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(ParseArgs, Environments) {
  struct Case {
    std::string_view name;
    Strings args;
    std::string wantApi;
    Strings wantBridges;
  };
  // Expected values come from the same functions ParseArgs uses, so this table checks which
  // environment is chosen and not what its addresses are.
  const Environment& dev = DevelopmentEnvironment();
  const Environment& staging = StagingEnvironment();
  const Environment& app2 = App2Environment();
  const Environment& prod = ProductionEnvironment();
  // "--dev=false" with --staging is accepted because the conflict check looks at values, not at
  // which switches were written. "--api /" loses its slash, becomes empty and falls back to
  // production, where the -b value is ignored. In "h:1;;h:2;" the doubled and the final ";" each
  // yield an empty endpoint, and blanks around a piece are left in place.
  const Case cases[] = {
      {"production", {}, prod.APIEndpoint, prod.BridgeEndpoints},
      {"dev", {"--dev"}, dev.APIEndpoint, dev.BridgeEndpoints},
      {"staging", {"--staging"}, staging.APIEndpoint, staging.BridgeEndpoints},
      {"app2", {"--app2"}, app2.APIEndpoint, app2.BridgeEndpoints},
      {"dev wins over app2", {"--app2", "--dev"}, dev.APIEndpoint, dev.BridgeEndpoints},
      {"staging wins over app2", {"--app2", "--staging"}, staging.APIEndpoint, staging.BridgeEndpoints},
      {"switch wins over api",
       {"--api", "https://x", "-b", "h:1", "--staging"},
       staging.APIEndpoint,
       staging.BridgeEndpoints},
      {"dev switched off", {"--dev=false", "--staging"}, staging.APIEndpoint, staging.BridgeEndpoints},
      {"bridge alone is ignored", {"--bridge", "h:1"}, prod.APIEndpoint, prod.BridgeEndpoints},
      {"custom", {"--api", "https://x", "--bridge", "h:1;h:2"}, "https://x", {"h:1", "h:2"}},
      {"one trailing slash cut", {"--api", "https://x/", "-b", "h:1"}, "https://x", {"h:1"}},
      {"only one slash cut", {"--api", "https://x//", "-b", "h:1"}, "https://x/", {"h:1"}},
      {"slash alone is production", {"--api", "/", "-b", "h:1"}, prod.APIEndpoint, prod.BridgeEndpoints},
      {"empty pieces kept", {"--api", "https://x", "-b", "h:1;;h:2;"}, "https://x", {"h:1", "", "h:2", ""}},
      {"blanks kept", {"--api", "https://x", "-b", " h:1 ; h:2"}, "https://x", {" h:1 ", " h:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(withToken(c.args));
    ASSERT_TRUE(p.outcome.options) << p.out << p.err;
    EXPECT_EQ(p.outcome.options->TamsorinAPIEndpoint, c.wantApi);
    EXPECT_EQ(p.outcome.options->TamsorinBridgeEndpoints, c.wantBridges);
  }
}

TEST(ParseArgs, BuiltInEnvironmentsHaveTheFixedShape) {
  struct Case {
    const Environment& env;
    Strings ports;
  };
  // Only the development environment has two endpoints, and their order counts: 8443 is expected
  // first, then 443.
  const Case cases[] = {{DevelopmentEnvironment(), {"8443", "443"}},
                        {StagingEnvironment(), {"443"}},
                        {App2Environment(), {"443"}},
                        {ProductionEnvironment(), {"443"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.APIEndpoint);
    EXPECT_TRUE(c.env.APIEndpoint.starts_with("https://"));
    EXPECT_EQ(c.env.APIEndpoint.find_first_of("/:", 8), std::string::npos);  // no port, path or trailing "/"
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(c.env.BridgeEndpoints.size(), c.ports.size());
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
      const auto& ep = c.env.BridgeEndpoints[i];
      // The last colon is the one before the port. It must not be at position 0, which would mean
      // an empty host.
      const auto colon = ep.rfind(':');
      ASSERT_NE(colon, std::string::npos);
      EXPECT_GT(colon, 0U);
      EXPECT_EQ(ep.substr(colon + 1), c.ports[i]);
    }
  }
}

TEST(ParseArgs, ValuesAndSyntax) {
  struct Case {
    std::string_view name;
    Strings args;
    std::function<void(const Options&)> check;
  };
  // Each row checks just the fields it is about. For short options, "-nbox" and "-n=box" both give
  // "box", but in "-n=" nothing follows the sign, so the sign itself is the value. A long option
  // takes the next argument even if it starts with a dash, and cuts at the first "=" only:
  // "--name=a=b" gives "a=b".
  const Case cases[] = {
      {"long with =", {"--output=log.txt"}, [](const Options& o) { EXPECT_EQ(o.LogTo, "log.txt"); }},
      {"long separate", {"--log-level", "DEBUG"}, [](const Options& o) { EXPECT_EQ(o.LogLevel, "DEBUG"); }},
      {"long takes a dash value", {"--name", "-x"}, [](const Options& o) { EXPECT_EQ(o.BridgeName, "-x"); }},
      {"long empty value", {"--name="}, [](const Options& o) { EXPECT_EQ(o.BridgeName, ""); }},
      {"value keeps later =", {"--name=a=b"}, [](const Options& o) { EXPECT_EQ(o.BridgeName, "a=b"); }},
      {"short attached", {"-nbox"}, [](const Options& o) { EXPECT_EQ(o.BridgeName, "box"); }},
      {"short with =", {"-n=box"}, [](const Options& o) { EXPECT_EQ(o.BridgeName, "box"); }},
      {"short separate", {"-n", "box"}, [](const Options& o) { EXPECT_EQ(o.BridgeName, "box"); }},
      {"short = alone is the value", {"-n="}, [](const Options& o) { EXPECT_EQ(o.BridgeName, "="); }},
      {"hidden type works", {"-t", "SOCKS"}, [](const Options& o) { EXPECT_EQ(o.ProxyType, "SOCKS"); }},
      {"last one wins", {"-o", "a", "--output", "b"}, [](const Options& o) { EXPECT_EQ(o.LogTo, "b"); }},
      {"proxies",
       {"--outbound-socks-proxy", "s:1080", "--application-http-proxy=p:3128"},
       [](const Options& o) {
         // One option has its value as a separate argument and the other after "=", showing that
         // both spellings mix in one command line.
         EXPECT_EQ(o.outboundSocksProxy, "s:1080");
         EXPECT_EQ(o.applicationHttpProxy, "p:3128");
       }},
      {"switch",
       {"--enable-shutdown-new-hostname-override"},
       [](const Options& o) { EXPECT_TRUE(o.enableShutdownNewHostnameOverride); }},
      {"switch =false",
       {"--enable-shutdown-new-hostname-override=F"},
       [](const Options& o) { EXPECT_FALSE(o.enableShutdownNewHostnameOverride); }},
      {"switch =True",
       {"--enable-shutdown-new-hostname-override=True"},
       [](const Options& o) { EXPECT_TRUE(o.enableShutdownNewHostnameOverride); }},
      {"switch never takes the next argument",
       {"--dev", "false"},
       [](const Options& o) {
         // A switch takes a value only after "=", so --dev is on here and "false" is left over as
         // a positional, which is not a known command either.
         EXPECT_EQ(o.TamsorinAPIEndpoint, DevelopmentEnvironment().APIEndpoint);
         EXPECT_EQ(o.command, "default");
         EXPECT_EQ(o.args, Strings{"false"});
       }},
      {"interleaved positionals",
       {"run", "-o", "x", "more"},
       [](const Options& o) {
         // Options are still recognised after the first positional: "-o x" is taken out from
         // between "run" and "more".
         EXPECT_EQ(o.LogTo, "x");
         EXPECT_EQ(o.args, (Strings{"run", "more"}));
       }},
      {"double dash ends options",
       {"a", "--", "-o", "--staging"},
       [](const Options& o) {
         // Nothing after "--" is read as an option, so the log target and the environment keep
         // their defaults. The "--" itself does not appear in args, but what follows it does.
         EXPECT_EQ(o.LogTo, "stdout");
         EXPECT_EQ(o.TamsorinAPIEndpoint, ProductionEnvironment().APIEndpoint);
         EXPECT_EQ(o.args, (Strings{"a", "-o", "--staging"}));
       }},
      {"lone dash is positional",
       {"-", "x"},
       [](const Options& o) {
         // A single "-" has no option letter, so it is kept as an ordinary argument and does not
         // end the options as "--" does.
         EXPECT_EQ(o.args, (Strings{"-", "x"}));
       }},
      {"unknown command word",
       {"start"},
       [](const Options& o) {
         EXPECT_EQ(o.command, "default");
         EXPECT_EQ(o.args, Strings{"start"});
       }},
      {"commands are case-sensitive", {"Version"}, [](const Options& o) { EXPECT_EQ(o.command, "default"); }},
      {"int bases",
       {"--max-connections=0x10", "--max-failed-retries", "010",
        "--maximum-number-of-concurrent-events-per-key", "0b11", "--maximum-number-of-http2-parallel-streams",
        "0o1_0"},
       [](const Options& o) {
         // The prefix picks the base: 0x10 is 16, a leading 0 makes 010 octal and so 8, and 0b11
         // is 3. In 0o1_0 the underscore only separates digits, leaving octal 10, which is 8.
         EXPECT_EQ(o.maxBridgeConnections, 16);
         EXPECT_EQ(o.maximumFailedPongCount, 8);
         EXPECT_EQ(o.maximumNumberOfConcurrentEventsPerKey, 3);
         EXPECT_EQ(o.maximumNumberOfHTTP2ParallelStreams, 8);
       }},
      {"negative int",
       {"--max-connections", "-5"},
       [](const Options& o) { EXPECT_EQ(o.maxBridgeConnections, -5); }},
      {"duration",
       {"--max-retry-time", "2h10m"},
       [](const Options& o) { EXPECT_EQ(o.maxConnectionRetryTime, 2h + 10min); }},
      {"duration fraction",
       {"--max-retry-time=1.5h"},
       [](const Options& o) { EXPECT_EQ(o.maxConnectionRetryTime, 90min); }},
      {"duration zero",
       {"--max-retry-time", "0"},
       [](const Options& o) { EXPECT_EQ(o.maxConnectionRetryTime, 0s); }},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output, as the checks inside the lambdas have no other link to
    // it.
    SCOPED_TRACE(c.name);
    const auto p = parse(withToken(c.args));
    ASSERT_TRUE(p.outcome.options) << p.out << p.err;
    c.check(*p.outcome.options);
    // Both streams must stay empty, so no accepted spelling may cause a warning or a usage text.
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

TEST(ParseArgs, Credentials) {
  struct Case {
    std::string_view name;
    Strings args;
    bool accepted;
  };
  // An empty value counts the same as a missing one: "--token=" and "-p" with an empty argument
  // are both refused. An e-mail without a password is accepted as long as a token comes with it.
  const Case cases[] = {
      {"email and password", {"-e", "a", "-p", "b"}, true},
      {"token alone", {"--token", "t"}, true},
      {"email with token", {"-e", "a", "--token", "t"}, true},
      {"everything", {"-e", "a", "-p", "b", "--token", "t"}, true},
      {"nothing", {}, false},
      {"email alone", {"-e", "a"}, false},
      {"password alone", {"-p", "b"}, false},
      {"empty token", {"--token="}, false},
      {"empty password", {"-e", "a", "-p", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.args);
    EXPECT_EQ(p.outcome.options.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(p.outcome.exitStatus, 1);
      EXPECT_EQ(p.out, "");  // the usage alone, on the error stream
      EXPECT_TRUE(p.err.starts_with("\nUsage:\n")) << p.err;
    }
  }
}

// Which exit status and which messages each refusal gives; the full texts are compared in
// the whole-program tests.
TEST(ParseArgs, Refusals) {
  // wantOut is compared whole, while wantErrStart is only a prefix, because the long usage text
  // follows on that stream.
  struct Case {
    std::string_view name;
    Strings args;
    int wantStatus;
    std::string wantOut;
    std::string wantErrStart;
  };
  // The help row exits with 0 although --dev and --staging clash and no credentials are given,
  // because commands are handled before those checks. The -h flag is no command: it counts as a
  // parse failure and gives 2. In "-nabc -q" the first argument is the name "abc", so the
  // complaint is about q alone. "1__0" fails because underscores may only stand singly between
  // digits.
  const Case cases[] = {
      {"help", {"help", "--dev", "--staging"}, 0, "", "\nUsage:\n"},
      {"version", {"--api", "x", "version", "extra"}, 0, "4.0\n", ""},
      {"dev and staging", withToken({"--dev", "--staging"}), 1,
       "\nPlease select one single environment : --dev or --staging\n", "\nUsage:\n"},
      {"api without bridge", withToken({"--api", "https://x"}), 1,
       "Custom API endpoint provided. Please also provide custom bridge endpoint.\n", "\nUsage:\n"},
      {"duration without unit", withToken({"--max-retry-time", "10"}), 2,
       "invalid argument \"10\" for \"--max-retry-time\" flag: time: missing unit in duration \"10\"\n",
       "invalid argument \"10\" for \"--max-retry-time\" flag: time: missing unit in duration "
       "\"10\"\n\nUsage:\n"},
      {"short option in display name",
       {"-n"},
       2,
       "flag needs an argument: 'n' in -n\n",
       "flag needs an argument: 'n' in -n\n\nUsage:\n"},
      {"value error names both forms",
       {"-e", "a", "-p", "b", "--max-connections", "1__0"},
       2,
       "invalid argument \"1__0\" for \"--max-connections\" flag: strconv.ParseInt: parsing \"1__0\": "
       "invalid "
       "syntax\n",
       "invalid argument"},
      {"switch with empty value",
       {"--app2="},
       2,
       "invalid argument \"\" for \"--app2\" flag: strconv.ParseBool: parsing \"\": invalid syntax\n",
       "invalid"},
      {"unknown short after known", {"-nabc", "-q"}, 2, "unknown shorthand flag: 'q' in -q\n", "unknown"},
      {"help flag", {"-h"}, 2, "pflag: help requested\n", "\nUsage:\n"},
      {"help flag with value", {"--help=1"}, 2, "pflag: help requested\n", "\nUsage:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.args);
    EXPECT_FALSE(p.outcome.options.has_value());
    EXPECT_EQ(p.outcome.exitStatus, c.wantStatus);
    EXPECT_EQ(p.out, c.wantOut);
    EXPECT_TRUE(p.err.starts_with(c.wantErrStart)) << p.err;
  }
}

TEST(FlagSet, ListingAlignsHelpTextsAndLeavesHiddenOut) {
  std::ostringstream err;
  FlagSet flags(err);
  // The help text has two lines and the default holds a quote, so the listing must indent the
  // second line, put the default after the last one and escape the quote.
  flags.String("out", 'o', "x\"y", "Text\nsecond line");
  // Zero is the type's empty value, so no "(default 0)" is expected; the false of "quiet" is left
  // out in the same way.
  flags.Int("n", '\0', 0, "Zero default not shown");
  flags.Duration("wait", '\0', 90s, "Wait");
  flags.Bool("quiet", 'q', false, "Quiet");
  flags.Bool("secret", '\0', true, "Hidden");
  flags.MarkHidden("secret");
  // The help column follows the longest visible entry: "      --wait duration" has 21 characters,
  // and three blanks put the texts at column 24. Shorter entries are padded to that column, and
  // the second line of a text starts there too. A switch shows no type word after its name.
  EXPECT_EQ(flags.FlagUsages(),
            "  -o, --out string      Text\n"
            "                        second line (default \"x\\\"y\")\n"
            "      --n int           Zero default not shown\n"
            "      --wait duration   Wait (default 1m30s)\n"
            "  -q, --quiet           Quiet\n");
}

TEST(FlagSet, CombinedShortSwitches) {
  std::ostringstream err;
  FlagSet flags(err);
  flags.Bool("all", 'a', false, "");
  flags.Bool("brief", 'b', false, "");
  flags.String("name", 'n', "", "");
  // Read letter by letter: a and b are switches and take no value, so reading goes on; n needs one
  // and takes the rest of the argument, "value".
  const Strings args{"-abnvalue", "pos"};
  // Parse returns an error that is false on success, so ASSERT_FALSE means the arguments were
  // accepted.
  ASSERT_FALSE(flags.Parse(args));
  EXPECT_TRUE(flags.GetBool("all"));
  EXPECT_TRUE(flags.GetBool("brief"));
  EXPECT_EQ(flags.GetString("name"), "value");
  EXPECT_EQ(flags.Args(), Strings{"pos"});
}

}  // namespace
}  // namespace bridge::client
