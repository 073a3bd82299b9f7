#include "conn/libcurl.hpp"

#include <curl/curl.h>

#include <mutex>

namespace bridge::conn {

void EnsureLibcurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace bridge::conn
