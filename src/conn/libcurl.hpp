#pragma once
// libcurl's process-wide set-up and the proxy settings its users share (the REST client, the
// CONNECT dialer).

#include <curl/curl.h>

#include <string_view>

namespace bridge::conn {

// Runs curl_global_init once per process, before the first easy handle; thread-safe.
void EnsureLibcurl();

// Lets the handle answer whichever authentication an HTTP proxy asks for (Basic, Digest, NTLM,
// Negotiate) with the credentials of proxyUrl, the proxy it will use; on Windows, when that URL
// has none, with the logged-in user's (SSPI) for NTLM and Negotiate.
void SetProxyAuth(CURL* easy, std::string_view proxyUrl);

// Whether the proxy URL carries a user name.
bool ProxyUrlHasUser(std::string_view proxyUrl);

}  // namespace bridge::conn
