/*
 * Reads the proxy from WinHTTP's machine-wide default, then from the current user's settings, and
 * returns the first non-empty one as UTF-8. Strings that WinHTTP allocates are freed here.
 */
#if defined(_WIN32)

#include "platform/system_proxy.hpp"

#include <windows.h>

#include <winhttp.h>

namespace bridge::platform {

namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // The length -1 makes the count include the terminator: "abc" gives 4, and the result is cut
  // back to 3.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// WinHTTP hands its texts over to the caller, who frees them with GlobalFree.
std::string take(LPWSTR text) {
  std::string out = narrow(text);
  if (text != nullptr) GlobalFree(text);
  return out;
}

}  // namespace

std::optional<SystemProxy> ReadSystemProxy() {
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    // Both texts are taken before the access type is checked, so they are freed even when this
    // entry is passed over.
    SystemProxy p{take(machine.lpszProxy), take(machine.lpszProxyBypass)};
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !p.ProxyList.empty()) return p;
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    if (user.lpszAutoConfigUrl != nullptr) GlobalFree(user.lpszAutoConfigUrl);
    SystemProxy p{take(user.lpszProxy), take(user.lpszProxyBypass)};
    if (!p.ProxyList.empty()) return p;
  }
  return std::nullopt;
}

}  // namespace bridge::platform

#endif
