// The Windows implementations of file writing, run under wine by the Windows build's test run
// (net_test.cpp holds the tests both systems share).
#if defined(_WIN32)

#include "platform/file.hpp"
#include "platform/system_proxy.hpp"

#include <windows.h>

#include <winhttp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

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

// The user's Internet Options as Windows keeps them: a header (its version, a counter, what is
// enabled), then the proxy, the bypass list and the configuration script, each a length and
// its bytes.
std::vector<BYTE> connectionSettings(DWORD flags, std::string_view proxy, std::string_view bypass) {
  std::vector<BYTE> out;
  auto put32 = [&](std::size_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  put32(0x46);
  put32(0);
  put32(flags);
  put32(proxy.size());
  out.insert(out.end(), proxy.begin(), proxy.end());
  put32(bypass.size());
  out.insert(out.end(), bypass.begin(), bypass.end());
  put32(0);
  out.resize(out.size() + 32, 0);
  return out;
}

TEST(ReadSystemProxy, TheUsersStaticProxyWhenEnabled) {
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    const bool named = machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    if (machine.lpszProxy != nullptr) GlobalFree(machine.lpszProxy);
    if (machine.lpszProxyBypass != nullptr) GlobalFree(machine.lpszProxyBypass);
    if (named) GTEST_SKIP() << "this machine has a WinHTTP default proxy, which comes first";
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                            0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t* name = L"DefaultConnectionSettings";
  DWORD size = 0;
  const bool had = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  std::vector<BYTE> saved(size);
  if (had) RegQueryValueExW(key, name, nullptr, nullptr, saved.data(), &size);
  auto set = [&](const std::vector<BYTE>& v) {
    return RegSetValueExW(key, name, 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size()));
  };

  const LONG wroteProxy = set(connectionSettings(3, "proxy.corp.example:3128", "<local>;*.corp.example"));
  const auto withProxy = ReadSystemProxy();
  const LONG wroteDirect = set(connectionSettings(1, "proxy.corp.example:3128", ""));
  const auto direct = ReadSystemProxy();
  if (had) {
    set(saved);
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);

  ASSERT_EQ(wroteProxy, ERROR_SUCCESS);
  ASSERT_EQ(wroteDirect, ERROR_SUCCESS);
  ASSERT_TRUE(withProxy.has_value());
  EXPECT_EQ(withProxy->ProxyList, "proxy.corp.example:3128");
  EXPECT_EQ(withProxy->BypassList, "<local>;*.corp.example");
  EXPECT_FALSE(direct.has_value()) << "a proxy that is written but not enabled counts for nothing";
}

}  // namespace
}  // namespace bridge::platform

#endif  // _WIN32
