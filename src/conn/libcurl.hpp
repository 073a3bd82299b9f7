#pragma once
// libcurl's process-wide set-up, shared by its users (the REST client, the CONNECT dialer).

namespace bridge::conn {

// Runs curl_global_init once per process, before the first easy handle; thread-safe.
void EnsureLibcurl();

}  // namespace bridge::conn
