/*
 * Checks the restart rules, the quoting and environment merging, and the rotating log, each
 * through its public functions. The first two groups compare tables of inputs with exact results.
 * The log tests work on real files in a temporary folder and compare names and contents after a
 * series of writes, so the sizes in the texts matter.
 */
#include "command_line.hpp"
#include "rotating_log.hpp"
#include "supervise.hpp"

#include "support/toolkit.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bridge::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Small statuses are expected in decimal and the large system codes in hexadecimal, as they are
// usually looked up.
TEST(Supervise, RestartsOnlyWhenANewStartCanDoBetter) {
  const struct {
    std::uint32_t status;
    AfterExit expected;
    const char* text;
  } cases[] = {
      {0, AfterExit::Stop, "0"},
      {1, AfterExit::Stop, "1"},  // interrupted, or the platform refused the account
      {2, AfterExit::Stop, "2"},  // the stored arguments are wrong
      {3, AfterExit::Restart, "3"},
      {255, AfterExit::Restart, "255"},
      {0xC0000005u, AfterExit::Restart, "0xC0000005"},  // an access violation
      {0xC000013Au, AfterExit::Restart, "0xC000013A"},  // ended by a console event with no handler
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(c.status), c.expected) << c.status;
    EXPECT_EQ(DescribeStatus(c.status), c.text);
  }
}

// First wait 1000 ms, cap 8000 ms, settled after 60000 ms. Five short runs double the wait until
// the cap holds it. The last two checks fix the boundary: a run of exactly 60000 ms starts over,
// while one of 59999 ms still counts as short and continues with 2000.
TEST(Supervise, BackoffDoublesUpToItsCapAndStartsOverAfterALongRun) {
  Backoff backoff(1000ms, 8000ms, 60000ms);
  std::vector<long long> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(backoff.After(10ms).count());
  EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 8000}));
  EXPECT_EQ(backoff.After(60000ms).count(), 1000);  // settled: the series starts again
  EXPECT_EQ(backoff.After(59999ms).count(), 2000);
}

// The text is compared exactly, so quotes added without need fail as well as missing ones.
TEST(CommandLine, QuotesOnlyWhatTheRuntimeWouldSplitOrUnescape) {
  const struct {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"--api", "--api"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path\\", "C:\\path\\"},                  // no quoting needed: backslashes stay
      {"C:\\my path\\", "\"C:\\my path\\\\\""},      // before the closing quote: doubled
      {"a\\\"b", "\"a\\\\\\\"b\""},                  // a backslash then a quote
      {"p@ss w\xc3\xb6rd", "\"p@ss w\xc3\xb6rd\""},  // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.argument), c.quoted) << c.argument;
  EXPECT_EQ(JoinCommandLine({"C:\\bin\\bridge_client.exe", "-e", "a b"}),
            "C:\\bin\\bridge_client.exe -e \"a b\"");
}

#if defined(_WIN32)
// The system's own splitter gets back every argument as it was.
TEST(CommandLine, SplitsBackUnchangedByTheSystem) {
  // The plain program name stands first because the system splits the first word by simpler rules,
  // without backslash escapes; the difficult words follow it.
  const std::vector<std::string> words{
      "prog.exe",     "",   "two words", "say \"hi\"", "C:\\my path\\", "a\\\"b", "\\\\server\\share",
      "trailing\\\\", "-p", "x\"y z\\"};
  const std::string line = JoinCommandLine(words);
  // Widening byte by byte is correct only for ASCII, so the words above have to stay ASCII.
  std::wstring wide(line.begin(), line.end());
  int count = 0;
  wchar_t** split = CommandLineToArgvW(wide.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) {
    std::wstring w = split[i];
    back.emplace_back(w.begin(), w.end());
  }
  LocalFree(split);
  EXPECT_EQ(back, words) << line;
}
#endif

// Replaced entries move to the end in the order of the extras, and untouched ones keep their
// places. The new spelling of a name wins: ssl_cert_file takes the place of SSL_CERT_FILE.
// EXTRA=a=b shows that the name ends at the first '='.
TEST(CommandLine, EnvironmentEntriesReplaceTheirNamesWithoutCase) {
  const std::vector<std::string> current{"=C:=C:\\work", "Path=C:\\Windows", "SSL_CERT_FILE=old.pem",
                                         "BRIDGE_CLIENT_SERVICE=0", "HOME=x"};
  const auto merged =
      MergeEnvironment(current, {"ssl_cert_file=new.pem", "BRIDGE_CLIENT_SERVICE=1", "EXTRA=a=b"});
  EXPECT_EQ(merged,
            (std::vector<std::string>{"=C:=C:\\work", "Path=C:\\Windows", "HOME=x", "ssl_cert_file=new.pem",
                                      "BRIDGE_CLIENT_SERVICE=1", "EXTRA=a=b"}));
}

// Each test gets a new object and so a folder of its own, which makes the exact file lists below
// possible. Removal errors are ignored, as a destructor should not throw.
class RotatingLogTest : public ::testing::Test {
 protected:
  RotatingLogTest() : dir_(testsupport::MakeTempDir("service-log-")) {}
  ~RotatingLogTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path() const { return (dir_ / "client.log").string(); }
  // Binary mode keeps line ends as they were written, so the comparisons hold on Windows too.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Chunks as a pipe hands them over, cut anywhere: each file holds whole lines, the newest at
// the plain name, and only keep old files stay.
TEST_F(RotatingLogTest, MovesTheFileAsideAtALineEndAndKeepsOnlyTheNewest) {
  {
    // The inner block closes the stream, so the 20 bytes are on disk before Open measures the
    // file.
    std::ofstream before(path(), std::ios::binary);
    before << "from an earlier run\n";  // 20 bytes, counted against the limit
  }
  RotatingLog log(path(), 30, 2);
  ASSERT_FALSE(log.Open());
  log.Write("line one\nline t");
  log.Write("wo\n");
  log.Write("line three\nline four\nline five\nline six\n");
  log.Write("a line much longer than the limit of thirty bytes\n");
  log.Write("tail\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"client.log", "client.log.1", "client.log.2"}));
  EXPECT_EQ(read(path()), "tail\n");
  // The long line joined the one before it, which left room, and stays whole.
  EXPECT_EQ(read(path() + ".1"), "line six\na line much longer than the limit of thirty bytes\n");
  EXPECT_EQ(read(path() + ".2"), "line three\nline four\nline five\n");
}

// The 11 bytes pass the limit of 10 but stay whole; the next write removes the file and begins a
// new one.
TEST_F(RotatingLogTest, WithNoOldFilesKeptTheFileStartsAgain) {
  RotatingLog log(path(), 10, 0);
  ASSERT_FALSE(log.Open());
  log.Write("0123456789\n");
  log.Write("next\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"client.log"}));
  EXPECT_EQ(read(path()), "next\n");
}

// The parent folder does not exist, and Open is expected to return the error instead of creating
// it.
TEST_F(RotatingLogTest, ALogThatCannotBeOpenedSaysWhy) {
  RotatingLog log((dir_ / "missing" / "client.log").string(), 10, 1);
  EXPECT_TRUE(log.Open());
}

}  // namespace
}  // namespace bridge::service
