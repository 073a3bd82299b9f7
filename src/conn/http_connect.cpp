/*
 * Opens a tunnel through an HTTP proxy by letting libcurl carry out the CONNECT handshake, then
 * takes the connected socket away from libcurl and gives it to asio. DialHttpProxy runs the
 * blocking openTunnel on a worker; openTunnel returns a Tunnel that holds either the socket or an
 * error built from the answers onHeader collected. Ownership of the socket moves from the curl
 * handle to an OwnedSocket and then to the asio socket, and at each step the former owner must be
 * told to let go, or the socket is closed twice.
 */
#include "conn/http_connect.hpp"

#include "conn/libcurl.hpp"
#include "conn/outbound_proxy.hpp"
#include "util/blocking.hpp"
#include "util/format.hpp"
#include "version/version.hpp"

#include <boost/url/parse.hpp>

#include <curl/curl.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

namespace bridge::conn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void closeSocket(curl_socket_t s) {
#if defined(_WIN32)
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// A socket that is closed unless someone takes it.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(curl_socket_t s) : s_(s) {}
  // The source is left with CURL_SOCKET_BAD, so just one object closes the socket.
  OwnedSocket(OwnedSocket&& o) noexcept : s_(std::exchange(o.s_, CURL_SOCKET_BAD)) {}
  OwnedSocket& operator=(OwnedSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, CURL_SOCKET_BAD);
    }
    return *this;
  }
  ~OwnedSocket() { reset(); }
  curl_socket_t Get() const { return s_; }
  // Gives the socket up without closing it; the caller must own it by then.
  curl_socket_t Release() { return std::exchange(s_, CURL_SOCKET_BAD); }

 private:
  void reset() {
    if (s_ != CURL_SOCKET_BAD) closeSocket(std::exchange(s_, CURL_SOCKET_BAD));
  }
  curl_socket_t s_ = CURL_SOCKET_BAD;
};

// Outcome of openTunnel: err is set, or socket holds the tunnel. v6 is the address family of the
// connection to the proxy, not of the target.
struct Tunnel {
  util::Error err;
  OwnedSocket socket;
  bool v6 = false;
};

// What the proxy answered to each CONNECT of the handshake (several with NTLM).
struct Answers {
  std::vector<std::string> statusLines;
  std::vector<std::string> offered;  // the schemes of the latest answer's Proxy-Authenticate
};

// Only s is folded, so lowerPrefix must be given in lower case.
bool startsWithFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != lowerPrefix[i]) return false;
  return true;
}

// Also drops the CR LF that libcurl leaves at the end of a header line.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// libcurl calls this once per header line. A status line opens a new answer, so the schemes of the
// one before are cleared and offered describes the latest. Any return value but size * n would
// make libcurl abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& a = *static_cast<Answers*>(user);
  const std::string_view line = trimLine(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    a.statusLines.emplace_back(line);
    a.offered.clear();
  } else if (startsWithFold(line, "proxy-authenticate:")) {
    // Only the scheme: the rest is a realm or, for NTLM and Negotiate, a challenge.
    auto value = trimLine(line.substr(std::string_view("proxy-authenticate:").size()));
    // "Basic realm=..." gives "Basic". A lone "NTLM" has neither space nor comma, so find_first_of
    // returns npos and the whole value is taken.
    auto scheme = std::string(value.substr(0, value.find_first_of(" ,")));
    bool seen = false;
    for (const auto& s : a.offered) seen = seen || s == scheme;
    if (!scheme.empty() && !seen) a.offered.push_back(scheme);
  }
  return size * n;
}

// libcurl closes every socket it opened when the handle goes, unless it is the one we keep.
struct Keep {
  curl_socket_t socket = CURL_SOCKET_BAD;
};
// Runs for each socket libcurl wants to close. Keep starts out as CURL_SOCKET_BAD, so until
// openTunnel sets it every socket is closed here.
int onCloseSocket(void* user, curl_socket_t item) {
  if (static_cast<Keep*>(user)->socket != item) closeSocket(item);
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Both spellings of the password are kept because a message could quote either; scrub looks for
// both.
struct Credentials {
  bool given = false;
  std::string password;         // decoded
  std::string encodedPassword;  // as written in the URL
};

// A URL that does not parse or has no user info gives empty credentials. given depends on the user
// name alone.
Credentials credentialsOf(const std::string& proxyUrl) {
  Credentials c;
  auto url = boost::urls::parse_uri(proxyUrl);
  if (!url || !url->has_userinfo()) return c;
  c.given = !url->user().empty();
  c.password = url->password();
  c.encodedPassword = std::string(url->encoded_password());
  return c;
}

// libcurl's texts name hosts and ports, not credentials; this keeps it so should one ever
// quote the proxy URL.
std::string scrub(std::string text, const Credentials& creds) {
  for (const std::string& secret : {creds.password, creds.encodedPassword}) {
    // An empty secret would match at every position and the loop below would never end.
    if (secret.size() < 2) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "****");
  }
  return text;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "no scheme" : out;
}

// "HTTP/1.1 407 Proxy Authentication Required" gives 407, the digits after the first space. 0
// means there was no status, which openTunnel relies on.
long statusOf(std::string_view line) {
  const auto space = line.find(' ');
  long code = 0;
  if (space == std::string_view::npos) return 0;
  for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

// Blocks until the handshake has succeeded or failed, so it must not run on an executor's thread.
Tunnel openTunnel(const std::string& proxyUrl, const std::string& host, std::uint16_t port) {
  EnsureLibcurl();
  Tunnel out;
  const std::string proxyName = ProxyDisplayName(proxyUrl);
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and 443 give
  // "[::1]:443".
  const std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const Credentials creds = credentialsOf(proxyUrl);

  Keep keep;  // outlives the handle, whose clean-up calls onCloseSocket
  Answers answers;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.err = util::Error{"proxy " + proxyName + ": libcurl: no easy handle"};
    return out;
  }
  CURL* h = easy.get();
  // An http URL: with CONNECT_ONLY libcurl stops once the tunnel stands, and our TLS runs in it.
  const std::string url = "http://" + target + "/";
  const std::string userAgent = "bridge_client/" + std::string(version::MmVersion);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // The rule has already chosen this proxy; no variable may send the target elsewhere.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Without this libcurl would treat an http URL as a plain request to forward, not as a reason to
  // send CONNECT.
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  SetProxyAuth(h, proxyUrl);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  // Keeps libcurl from using signals, which are process-wide and do not mix with running on a
  // worker thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answers);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &keep);

  const CURLcode rc = curl_easy_perform(h);
  // libcurl does not fill errbuf for every failure; the generic text for the code stands in then.
  const std::string why = scrub(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), creds);
  // The last status line counts: an NTLM handshake sees 407 answers before the final one.
  const long status = answers.statusLines.empty() ? 0 : statusOf(answers.statusLines.back());

  if (rc == CURLE_OK && status >= 200 && status < 300) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) {
      out.err = util::Error{"proxy " + proxyName + ": the tunnel to " + target + " has no socket"};
      return out;
    }
    // Must be set before the handle is cleaned up on return; otherwise onCloseSocket would close
    // the socket that out.socket now owns.
    keep.socket = s;
    out.socket = OwnedSocket(s);
    // asio's assign needs the protocol of the socket, and the local address tells it. If
    // getsockname fails, IPv4 is assumed.
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    out.v6 = ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
    return out;
  }
  // The status is looked at before rc, since a refused CONNECT makes libcurl fail as well and the
  // proxy's own answer says more.
  if (status == 407) {
    const std::string offers = "407; it offers " + join(answers.offered);
    std::string missing = "and none were given";
#if defined(_WIN32)
    // With no user in the URL, SetProxyAuth let SSPI answer these two schemes as the logged-in
    // user, so a final 407 means that attempt failed.
    for (const auto& scheme : answers.offered)
      if (startsWithFold(scheme, "ntlm") || startsWithFold(scheme, "negotiate"))
        missing = "and the logged-in user's were not accepted";
#endif
    out.err = util::Error{creds.given ? "proxy " + proxyName + " refused the credentials given for CONNECT " +
                                            target + " (" + offers + ")"
                                      : "proxy " + proxyName + " asks for credentials for CONNECT " + target +
                                            " " + missing + " (" + offers + ")"};
  } else if (status != 0) {
    out.err = util::Error{"proxy " + proxyName + " answered CONNECT " + target + " with " +
                          util::Quote(answers.statusLines.back())};
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    out.err = util::Error{"proxy " + proxyName + " unreachable: " + why};
  } else {
    // No status line arrived: the proxy closed the connection, or what it sent was not HTTP.
    out.err = util::Error{"proxy " + proxyName + " failed during CONNECT " + target + ": " + why};
  }
  return out;
}

}  // namespace

asio::awaitable<util::Result<tcp::socket>> DialHttpProxy(asio::any_io_executor ex, std::string proxyUrl,
                                                         std::string host, std::uint16_t port) {
  // A named function object: g++ 12 destroys a temporary inside co_await twice.
  auto open = [proxyUrl = std::move(proxyUrl), host = std::move(host), port] {
    return openTunnel(proxyUrl, host, port);
  };
  Tunnel t = co_await util::RunBlocking(std::move(open));
  if (t.err) co_return t.err;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  // A failed assign leaves the socket with t, whose destructor closes it.
  socket.assign(t.v6 ? tcp::v6() : tcp::v4(), t.socket.Get(), ec);
  if (ec) co_return util::Error{ec, "proxy tunnel: taking the socket over: " + ec.message()};
  // Only after assign has succeeded: earlier, a failure would leak the socket; without it, t would
  // close the socket asio now owns.
  t.socket.Release();
  co_return std::move(socket);
}

}  // namespace bridge::conn
