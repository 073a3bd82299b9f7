/*
 * Drives loggers through their public calls and checks what reaches files, standard output and
 * standard error. Most tests make a logger with NewLogger, log through it or a child, then read
 * the destination back and compare it with the expected text, with the time replaced by a marker
 * where whole records are compared. Tests that swap the process-wide logger hold a
 * GlobalLoggerGuard, and tests that capture a stream start capturing before they make the logger.
 */
#include "log/logger.hpp"

#include "log/writers.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <thread>
#include <vector>

namespace bridge::log {

// Counts how often a record is turned into text by %v.
struct Counted {
  // A pointer, because the logging methods take their arguments by const reference and the count
  // must still reach the test.
  int* formatted;
};
std::string GoValue(const Counted& c) {
  ++*c.formatted;
  return "{counted}";
}

namespace {

using testing::CapturedFd;
using testing::ChangeDir;
using testing::GlobalLoggerGuard;
using testing::ReadFile;
using testing::ScopedTz;
using testing::TempDir;
using testing::WithoutTime;

// The context every record of the program carries, as the console prints it (sorted).
const std::string kConsoleContext =
    "\x1b[36mecs_container_name=\x1b[0m \x1b[36menvironment=\x1b[0mlocal \x1b[36mhost=\x1b[0mlocal "
    "\x1b[36mservice=\x1b[0mbridge";
// ... and as the JSON record writes it (in the order added).
const std::string kJsonContext =
    R"("service":"bridge","host":"local","environment":"local","ecs_container_name":"")";

// Splits at line feeds. A final line feed adds no empty line, but an unfinished last line is kept:
// "a\nb\n" and "a\nb" both give two lines, and "a\n\nb" gives three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(FormatRfc3339Seconds, Rfc3339InTheLocalZone) {
  struct Case {
    const char* tz;
    std::string_view want;
  };
  // TZ offsets count westwards, so their sign is the reverse of the printed one: "-2" is two hours
  // east and turns 10:15 into 12:15+02:00, while "5:30" is west and gives 04:45-05:30.
  const Case cases[] = {
#if defined(_WIN32)
    // The Windows C runtime reads TZ only as letters and an offset, no <...> names.
    {"UTC0", "2021-06-01T10:15:00Z"},
    {"GMT0", "2021-06-01T10:15:00Z"},
    {"AAA-2", "2021-06-01T12:15:00+02:00"},
    {"BBB5:30", "2021-06-01T04:45:00-05:30"},
    {"CCC-12:45", "2021-06-01T23:00:00+12:45"},
#else
    {"UTC0", "2021-06-01T10:15:00Z"},
    {"<GMT>0", "2021-06-01T10:15:00Z"},  // a zero offset is "Z" whatever the zone's name
    {"<+02>-2", "2021-06-01T12:15:00+02:00"},
    {"<-0530>5:30", "2021-06-01T04:45:00-05:30"},
    {"<+1245>-12:45", "2021-06-01T23:00:00+12:45"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // The zone must be set before the call, since the time is formatted in the local zone of the
    // process.
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatRfc3339Seconds(1622542500), c.want);
  }
}

TEST(ConsoleLine, ByteForByte) {
  ScopedTz tz("UTC0");
  GlobalLoggerGuard guard;
  struct Case {
    std::string_view name;
    std::string level;
    Fields fields;
    std::function<void()> log;
    // The shared context can be pasted in as one block because no case adds a name that sorts
    // between "ecs_container_name" and "service": "component" and "ctl" come before it, "utf" and
    // "zeta" after it.
    std::string want;
  };
  // After the time, the level name is padded so that the message starts in the same column: INFO
  // and WARN take three spaces, ERROR and DEBUG two.
  const std::string t = "\x1b[90m<TIME>\x1b[0m ";
  const Case cases[] = {
      {"the client model's start line", "INFO", EmptyFields,
       [] { Logger("client", EmptyFields).Infof("Setting max connections to %d", -1); },
       t + "| INFO   Setting max connections to -1: \x1b[36mcomponent=\x1b[0mclient " + kConsoleContext +
           "\n"},
      {"error, and a value with a space is quoted", "INFO", EmptyFields,
       [] { Logger("a b", EmptyFields).Error("boom"); },
       t + "| ERROR  boom: \x1b[36mcomponent=\x1b[0m\"a b\" " + kConsoleContext + "\n"},
      {"warn and debug widths", "DEBUG", EmptyFields,
       [] {
         // Two records in one case, so the expected text is two whole lines. The case runs at
         // DEBUG, as INFO would drop the second one.
         ConnectionLogger("ctl", "7").Warnf("w");
         ConnectionLogger("ctl", "").Debug("d");
       },
       t + "| WARN   w: \x1b[36mconnection=\x1b[0mctl:7 " + kConsoleContext + "\n" + t +
           "| DEBUG  d: \x1b[36mconnection=\x1b[0mctl: " + kConsoleContext + "\n"},
      {"fields sorted by name, quoting rules", "INFO",
       Fields{{"zeta", "plain-1.2:3/x"},
              {"alpha", "say \"hi\""},
              {"back", "C:\\dir"},
              {"ctl", "a\tb"},
              {"utf", "caf\xc3\xa9"},
              {"bad", "\xff"}},
       [] { GlobalLogger().Info("fields"); },
       t + "| INFO   fields: \x1b[36malpha=\x1b[0m\"say \\\"hi\\\"\" \x1b[36mback=\x1b[0m\"C:\\\\dir\" " +
           "\x1b[36mbad=\x1b[0m\"\xef\xbf\xbd\" \x1b[36mctl=\x1b[0m\"a\\tb\" " + kConsoleContext +
           " \x1b[36mutf=\x1b[0m\"caf\xc3\xa9\" \x1b[36mzeta=\x1b[0mplain-1.2:3/x\n"},
      {"the message itself is printed as it is", "INFO", EmptyFields,
       [] { Logger("c", EmptyFields).Info("a \"b\"\tc"); },
       t + "| INFO   a \"b\"\tc: \x1b[36mcomponent=\x1b[0mc " + kConsoleContext + "\n"},
      {"a peer's text can neither start a line nor colour the terminal", "INFO", EmptyFields,
       [] {
         // The second literal is split after \x9b because a hex escape takes as many hex digits as
         // follow; joined, the "1" of "1m" would become part of the escape.
         Logger("c", EmptyFields)
             .Errorf("Failed to open private leg %s: %v", "x\r\n2026/01/01 00:00:00 FORGED \x1b[31m",
                     util::Error{"bad\x7f\xc2\x9b"
                                 "1m\x07"});
       },
       t + "| ERROR  Failed to open private leg x\\r\\n2026/01/01 00:00:00 FORGED \\x1b[31m: " +
           "bad\\x7f\\u009b1m\\a: \x1b[36mcomponent=\x1b[0mc " + kConsoleContext + "\n"},
      {"a final line feed is the program's own and stays", "INFO", EmptyFields,
       [] { Logger("c", EmptyFields).Infof("Waiting %v\n", "a\nb"); },
       t + "| INFO   Waiting a\\nb\n: \x1b[36mcomponent=\x1b[0mc " + kConsoleContext + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before anything is logged, so it is a lower bound for the times in the output.
    const std::time_t since = std::time(nullptr);
    CapturedFd out(STDOUT_FILENO);
    // Replaces the global logger for each case, because the case functions log through Logger,
    // ConnectionLogger or GlobalLogger and would otherwise use the previous case's level and
    // fields.
    SetGlobalLogger(NewLogger("stdout", c.level, c.fields, DefaultDatadogOptions));
    c.log();
    EXPECT_EQ(WithoutTime(out.Take(), since), c.want);
  }
}

TEST(JsonRecord, ByteForByteInAFile) {
  ScopedTz tz("UTC0");
  GlobalLoggerGuard guard;
  TempDir dir;
  const auto path = dir / "bridge.log";
  const std::time_t since = std::time(nullptr);
  // "extra" belongs to the global logger, so it is expected in all three records, after the fixed
  // context and before the fields a child adds.
  SetGlobalLogger(NewLogger(path.string(), "DEBUG", Fields{{"extra", "x"}}, DefaultDatadogOptions));

  Logger("a b", Fields{{"k", "v"}})
      .Infof("say %s", "line1\nline2 \"q\" back\\slash \x01 caf\xc3\xa9 \xff <&>");
  // An empty message leaves the "message" key out altogether, so this record ends after its time.
  ConnectionLogger("remote", "42").Warn("");
  Logger("client", EmptyFields).Debugf("n=%d", 3);

  EXPECT_EQ(
      WithoutTime(ReadFile(path), since),
      R"({"level":"info",)" + kJsonContext + R"(,"extra":"x","component":"a b","k":"v","time":"<TIME>",)" +
          R"("message":"say line1\nline2 \"q\" back\\slash \u0001 café \ufffd <&>"})" + "\n" +
          R"({"level":"warn",)" + kJsonContext + R"(,"extra":"x","connection":"remote:42","time":"<TIME>"})" +
          "\n" + R"({"level":"debug",)" + kJsonContext +
          R"(,"extra":"x","component":"client","time":"<TIME>","message":"n=3"})" + "\n");
}

TEST(Levels, ThresholdFromTheLevelText) {
  struct Case {
    std::string text;
    std::vector<std::string> written;
  };
  const std::vector<std::string> fromDebug{"debug", "info", "warn", "error"};
  const std::vector<std::string> fromInfo{"info", "warn", "error"};
  // Texts are compared without trimming or folding case, so "debug", "WARN" and "Info " all end up
  // at info. FATAL leaves nothing because the highest call made below is Errorf.
  const Case cases[] = {
      {"TRACE", fromDebug},  // trace records are never written
      {"DEBUG", fromDebug}, {"INFO", fromInfo},    {"WARNING", {"warn", "error"}},
      {"ERROR", {"error"}}, {"FATAL", {}},         {"debug", fromInfo},
      {"WARN", fromInfo},   {"warning", fromInfo}, {"", fromInfo},
      {"Info ", fromInfo},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new file for each case: files are appended to, so a shared one would mix in the records of
    // earlier cases.
    const auto path = dir / ("levels" + std::to_string(n++) + ".log");
    BridgeLogger logger = NewLogger(path.string(), c.text, EmptyFields, DefaultDatadogOptions);
    logger.Tracef("t");
    logger.Debugf("d");
    logger.Infof("i");
    logger.Warnf("w");
    logger.Errorf("e");
    std::vector<std::string> got;
    for (const auto& line : Lines(ReadFile(path))) {
      std::smatch m;
      // Stops the test on a line that doesn't match, because m[1] below has a value only after a
      // successful search.
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re(^\{"level":"(\w+)")re"))) << line;
      got.push_back(m[1]);
    }
    // Compares order as well as content, so a record that is missing, repeated or out of place
    // fails the case.
    EXPECT_EQ(got, c.written);
  }
}

TEST(Levels, NothingIsFormattedBelowTheThreshold) {
  int formatted = 0;
  BridgeLogger logger = NewLogger("none", "INFO", EmptyFields, DefaultDatadogOptions);
  logger.Debugf("%v", Counted{&formatted});
  logger.Tracef("%v", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  // The check before formatting looks at the level and at whether there is a writer, not at the
  // destination. An info record for "none" is therefore still formatted, and exactly once.
  logger.Infof("%v", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(Destinations, FileIsAppendedToAndCreated) {
  TempDir dir;
  const auto existing = dir / "existing.log";
  { std::ofstream(existing, std::ios::binary) << "kept line\n"; }
  // Each of these two loggers opens the file anew. The old line plus two records makes three lines
  // only if opening appends instead of truncating.
  NewLogger(existing.string(), "INFO", EmptyFields, DefaultDatadogOptions).Info("one");
  NewLogger(existing.string(), "INFO", EmptyFields, DefaultDatadogOptions).Info("two");
  const auto lines = Lines(ReadFile(existing));
  // Must stop the test on a wrong count, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept line");
  EXPECT_THAT(lines[1], ::testing::EndsWith(R"("message":"one"})"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(R"("message":"two"})"));

  const auto missing = dir / "missing.log";
#if defined(_WIN32)
  // No permission bits: the file takes its folder's access rules.
  NewLogger(missing.string(), "INFO", EmptyFields, DefaultDatadogOptions).Info("new");
#else
  // The process mask would take bits away from a new file's mode; with 022, for example, 0666
  // would show as 0644. It is cleared for the creation and put back before the first assertion
  // that can leave the test.
  const mode_t oldMask = ::umask(0);
  NewLogger(missing.string(), "INFO", EmptyFields, DefaultDatadogOptions).Info("new");
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  // The mask 0777 drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
#endif
  EXPECT_THAT(ReadFile(missing), ::testing::MatchesRegex(R"(\{"level":"info",.*"message":"new"\}
)"));
}

TEST(Destinations, OutputNamesAreExact) {
  TempDir dir;
  // "Stdout" and "none" would be relative paths if taken as file names, so the test works in its
  // own empty folder, where a stray file is easy to see.
  ChangeDir cd(dir.Path());
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  NewLogger("none", "DEBUG", EmptyFields, DefaultDatadogOptions).Error("to nowhere");
  NewLogger("Stdout", "INFO", EmptyFields, DefaultDatadogOptions).Info("to a file");
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");
  EXPECT_FALSE(std::filesystem::exists("none"));
  EXPECT_THAT(ReadFile("Stdout"), ::testing::MatchesRegex(R"(\{"level":"info",.*"message":"to a file"\}
)"));
  // Exactly one entry, the "Stdout" file, shows that no other file was left in the folder under
  // whatever name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(Destinations, FallbacksWriteJsonLinesOnStdout) {
  ScopedTz tz("UTC0");
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string output;
    std::string wantStderr;
  };
  // An unusable path falls back without a word on standard error, while the datadog failure is
  // announced there first.
  const Case cases[] = {
      {"unusable file path", (dir / "no-such-dir" / "x.log").string(), ""},
      {"directory as file", dir.Path().string(), ""},
      {"datadog without an address", "datadog", "Error connecting to datadog syslog on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::time_t since = std::time(nullptr);
    CapturedFd out(STDOUT_FILENO);
    // Both streams are captured before NewLogger runs, because the datadog message is written
    // while the logger is being made, not when it logs.
    CapturedFd err(STDERR_FILENO);
    NewLogger(c.output, "INFO", EmptyFields, DefaultDatadogOptions).Infof("fallback %d", 1);
    EXPECT_EQ(err.Take(), c.wantStderr);
    EXPECT_EQ(WithoutTime(out.Take(), since),
              R"({"level":"info",)" + kJsonContext + R"(,"time":"<TIME>","message":"fallback 1"})" + "\n");
  }
}

TEST(Destinations, AFailedWriteIsReportedOnStderrAndLost) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#endif
  CapturedFd err(STDERR_FILENO);
  // Opening /dev/full succeeds and only writing to it fails, so NewLogger keeps the file writer
  // and the error appears at Info, with no fallback to standard output.
  NewLogger("/dev/full", "INFO", EmptyFields, DefaultDatadogOptions).Info("lost");
  EXPECT_EQ(err.Take(), "Error writing log record: write: No space left on device\n");
}

TEST(GlobalLogger, StartsAsAConsoleLoggerAtInfo) {
  // Passes only while no other global logger has been left in place, which is why the tests that
  // set one hold a guard.
  const BridgeLogger& global = GlobalLogger();
  EXPECT_EQ(global.GetLevel(), Level::Info);
  // The sink is known only by its base class; the cast gives null for any other kind of writer.
  EXPECT_NE(dynamic_cast<ConsoleWriter*>(global.GetSink().get()), nullptr);
  const std::vector<ContextField> want{
      {"service", "bridge"}, {"host", "local"}, {"environment", "local"}, {"ecs_container_name", ""}};
  EXPECT_EQ(global.ContextFields(), want);
}

TEST(GlobalLogger, ChildrenKeepTheLoggerTheyWereMadeFrom) {
  GlobalLoggerGuard guard;
  TempDir dir;
  SetGlobalLogger(NewLogger((dir / "first.log").string(), "ERROR", EmptyFields, DefaultDatadogOptions));
  // The child copies the global logger as it is now: the writer for first.log and the ERROR
  // threshold.
  BridgeLogger early = Logger("client", EmptyFields);
  SetGlobalLogger(NewLogger((dir / "second.log").string(), "INFO", EmptyFields, DefaultDatadogOptions));
  early.Error("early");
  // Dropped by the threshold copied into the child, although the current global logger would let
  // info through.
  early.Info("filtered by the first logger's level");
  ConnectionLogger("local", "1").Info("late");
  EXPECT_THAT(ReadFile(dir / "first.log"),
              ::testing::MatchesRegex(R"(\{"level":"error",.*"component":"client",.*"early"\}
)"));
  EXPECT_THAT(
      ReadFile(dir / "second.log"),
      ::testing::MatchesRegex(R"(\{"level":"info",.*"ecs_container_name":"","connection":"local:1",.*\}
)"));
}

TEST(Concurrency, RecordsFromManyThreadsStayWhole) {
  TempDir dir;
  const auto path = dir / "threads.log";
  BridgeLogger logger = NewLogger(path.string(), "INFO", EmptyFields, DefaultDatadogOptions);
  // Long records make it likelier that writes cutting into each other would show up as broken
  // lines.
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Each thread has its own child, but all of them share one writer, so keeping records whole
      // is up to that writer.
      BridgeLogger child = logger.With("thread", std::to_string(t));
      for (int r = 0; r < 100; ++r) child.Infof("r%d %s", r, filler);
    });
  }
  // Joining first means that every record has been handed to the writer before the file is read.
  for (auto& th : threads) th.join();
  const auto lines = Lines(ReadFile(path));
  // Four threads times 100 records; a lost or split record would change the count.
  ASSERT_EQ(lines.size(), 400u);
  // The pattern must match the entire line, with all 300 filler characters, so a record with
  // another one's text inside it fails.
  const std::regex whole(R"(^\{"level":"info",.*"thread":"\d","time":"[^"]+","message":"r\d+ x{300}"\}$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(Mask, KeepsNothingOfTheSecret) {
  EXPECT_EQ(Mask("eyJhbGciOiJIUzI1NiJ9.payload.sig"), "****");
  // One character gives the same four stars as the long token above, so the result doesn't tell
  // how long the secret is.
  EXPECT_EQ(Mask("x"), "****");
  EXPECT_EQ(Mask(""), "");
}

}  // namespace
}  // namespace bridge::log
