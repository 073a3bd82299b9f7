// The Windows implementations of file writing, run under wine by the Windows build's test run
// (net_test.cpp holds the tests both systems share).
#if defined(_WIN32)

#include "platform/file.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bridge::platform {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenAppend, AUtf8NameCreatesOneFileThatEveryHandleAppendsTo) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("platform_io_" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  // The program hands file names on as UTF-8; the file must carry the name the user typed.
  const std::string name = "journal-\xc3\xa9t\xc3\xa9.log";
  // Appended as bytes: a path made from a narrow text would read it in the ANSI code page.
  const std::string path = dir.string() + "\\" + name;
  std::error_code ec;
  const FileHandle first = OpenAppend(path, ec);
  ASSERT_FALSE(ec) << ec.message();
  const FileHandle second = OpenAppend(path, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(WriteAll(first, "one\n", ec), 4u);
  EXPECT_EQ(WriteAll(second, "two\n", ec), 4u);
  EXPECT_EQ(WriteAll(first, "three\n", ec), 6u);  // lands after the other handle's line
  CloseFile(first);
  CloseFile(second);
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names += reinterpret_cast<const char*>(entry.path().filename().u8string().c_str());
    names += " ";
  }
  EXPECT_EQ(names, name + " ");
  EXPECT_EQ(readAll(dir / std::filesystem::path(L"journal-\u00e9t\u00e9.log")), "one\ntwo\nthree\n");

  EXPECT_EQ(OpenAppend(dir.string(), ec), kInvalidFile);  // a directory cannot take records
  EXPECT_TRUE(ec);
  EXPECT_EQ(OpenAppend("", ec), kInvalidFile);
  EXPECT_TRUE(ec);
  std::filesystem::remove_all(dir);
}

TEST(WriteAll, ReportsTheSystemsError) {
  std::error_code ec;
  EXPECT_EQ(WriteAll(kInvalidFile, "x", ec), 0u);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace bridge::platform

#endif  // _WIN32
