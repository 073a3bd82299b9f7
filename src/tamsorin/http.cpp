#include "tamsorin/http.hpp"

#include "conn/libcurl.hpp"
#include "conn/outbound_proxy.hpp"
#include "platform/trust.hpp"
#include "util/blocking.hpp"
#include "version/version.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>

namespace bridge::tamsorin::http {
namespace {

namespace asio = boost::asio;

struct Transfer {
  const Request* request = nullptr;
  std::size_t uploaded = 0;
  std::string body;
  long status = 0;
  bool headDone = false;  // the current answer's head has been read
  bool location = false;  // and it names a redirect target
};

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Sees the head of every answer, redirects and interim answers included.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t.headDone = false;
    t.location = false;
    t.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t.status = t.status * 10 + (line[i] - '0');
  } else if (line == "\r\n" || line == "\n") {
    t.headDone = true;
  } else if (startsWithFold(line, "location:")) {
    t.location = true;
  }
  return size * n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string& body = t.request->Body;
  const std::size_t count = std::min(size * n, body.size() - t.uploaded);
  std::memcpy(buffer, body.data() + t.uploaded, count);
  t.uploaded += count;
  return count;
}

// A redirect that keeps the method sends the body again.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t.request->Body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The platform is trusted through the same roots as the bridge servers, which honour
// SSL_CERT_FILE and SSL_CERT_DIR (libcurl on its own reads neither). Without them every
// handshake fails verification, the safe outcome.
CURLcode onSslContext(CURL*, void* sslContext, void*) {
  platform::TrustSystemRoots(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

// Loopback hosts are never proxied, as a default HTTP client does; the rest follows the
// no_proxy list (setting the option replaces libcurl's own reading of it).
std::string noProxyList(std::string list) {
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string errorText(CURLcode rc, const char* errbuf) {
  // The text the platform's own client gives for a body cut short.
  if (rc == CURLE_PARTIAL_FILE) return "unexpected EOF";
  return errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
}

}  // namespace

Response Perform(const Request& request) {
  conn::EnsureLibcurl();
  Response out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.ExchangeError = util::Error{"libcurl: no easy handle"};
    return out;
  }
  CURL* h = easy.get();
  Transfer t;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : request.Headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  // No "Expect: 100-continue" round trip before the body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  const std::string userAgent = "bridge_client/" + std::string(version::MmVersion);
  // libcurl reads the proxy variables itself; when none is set, the system's settings (on
  // Windows) stand in for them, as they do for the bridge connections.
  const auto proxySettings = conn::ProxyVariables::FromProcess();
  const std::string noProxy = noProxyList(proxySettings.NoProxy);

  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (proxySettings.FromSystem) curl_easy_setopt(h, CURLOPT_PROXY, proxySettings.HttpsProxy.c_str());
  // Company proxies often ask for NTLM or Negotiate, which libcurl answers only when allowed.
  conn::SetProxyAuth(h, proxySettings.HttpsProxy);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  if (request.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  } else if (request.Method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (!request.Body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  const bool followedRedirect = t.status >= 300 && t.status < 400 && t.location;
  if (rc == CURLE_OK) {
    out.Answered = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.Status);
    out.Body = std::move(t.body);
  } else if (t.headDone && t.status >= 200 && !followedRedirect) {
    // The head of the final answer arrived; what failed was reading its body.
    out.Answered = true;
    out.Status = t.status;
    out.Body = std::move(t.body);
    out.BodyError = util::Error{errorText(rc, errbuf)};
  } else {
    out.ExchangeError = util::Error{errorText(rc, errbuf)};
  }
  return out;
}

asio::awaitable<Response> Send(Request request) {
  // A named function object: g++ 12 destroys a temporary inside co_await twice.
  auto perform = [req = std::move(request)]() {
    try {
      return Perform(req);
    } catch (const std::exception& e) {
      Response resp;
      resp.ExchangeError = util::Error{e.what()};
      return resp;
    }
  };
  co_return co_await util::RunBlocking(std::move(perform));
}

}  // namespace bridge::tamsorin::http
