#include "conn/libcurl.hpp"

#include <boost/url/parse.hpp>

#include <mutex>
#include <string>

namespace bridge::conn {

void EnsureLibcurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ProxyUrlHasUser(std::string_view proxyUrl) {
  std::string text(proxyUrl);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = boost::urls::parse_uri(text);
  return url && url->has_userinfo() && !url->user().empty();
}

void SetProxyAuth(CURL* easy, std::string_view proxyUrl) {
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
#if defined(_WIN32)
  // An empty user and password make SSPI answer as the logged-in user; the URL's own
  // credentials, when it has them, are used instead.
  if (!ProxyUrlHasUser(proxyUrl)) curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
#else
  (void)proxyUrl;
#endif
}

}  // namespace bridge::conn
