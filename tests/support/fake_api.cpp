/*
 * Serves a small JSON API over HTTPS on a loopback port. The accept loop starts a session
 * coroutine per connection; a session reads one request after another and asks State::answer what
 * to send, which is either an injected fault or the normal reply of the route. The session then
 * writes that reply, or breaks the connection in the way the fault asks. Tests set faults and
 * tokens and read recorded requests from their own threads, so State's mutex guards these. State
 * is shared by the FakeApi object and its coroutines, so a session can outlive the object.
 */
#include "support/fake_api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace bridge::testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII header names without regard to case. The casts matter because tolower is
// undefined for negative char values other than EOF.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Formats the time 24 hours ahead in UTC; the milliseconds are a fixed .000 because time_t is
// taken in whole seconds.
std::string dayFromNow() {
  std::time_t t = std::time(nullptr) + 24 * 3600;
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000", &tm);
  return buf;
}

std::optional<ApiRoute> routeOf(std::string_view path) {
  if (path == "/api/v1/auth/login") return ApiRoute::Login;
  if (path == "/api/v1/auth/logout") return ApiRoute::Logout;
  if (path == "/api/v1/user") return ApiRoute::User;
  if (path == "/api/v1/bridges") return ApiRoute::Register;
  constexpr std::string_view prefix = "/api/v1/bridges/", suffix = "/deregister";
  // The strict size test demands a non-empty id. The prefix has 16 characters and the suffix 11,
  // so "/api/v1/bridges//deregister" with 27 is refused, as is "/api/v1/bridges/deregister" with
  // 26, where the two would overlap on one slash. The id itself is not checked.
  if (path.size() > prefix.size() + suffix.size() && path.starts_with(prefix) && path.ends_with(suffix))
    return ApiRoute::Deregister;
  return std::nullopt;
}

std::string_view methodOf(ApiRoute route) {
  switch (route) {
    case ApiRoute::User:
      return "GET";
    case ApiRoute::Deregister:
      return "PUT";
    default:
      return "POST";
  }
}

std::string failure(std::string_view code, std::string_view message) {
  bj::object o;
  o["success"] = false;
  o["error"] = bj::object{{"code", code}, {"message", message}};
  return bj::serialize(o);
}

// The error object is present on success too, with empty strings; item appears only when one is
// given.
std::string success(std::optional<bj::object> item = std::nullopt) {
  bj::object o;
  o["success"] = true;
  o["error"] = bj::object{{"code", ""}, {"message", ""}};
  if (item) o["item"] = std::move(*item);
  return bj::serialize(o);
}

struct Answer {
  ApiFault::Kind kind = ApiFault::Kind::Answer;
  int status = 200;
  std::string body;
  std::string location;
};

}  // namespace

// Without a query, find gives npos and substr returns the whole target.
std::string ApiRequest::Path() const { return Target.substr(0, Target.find('?')); }

// Gives the first match when a header is repeated. An absent header and an empty one both give "",
// so HasHeader is needed to tell them apart.
std::string ApiRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (equalFold(n, name)) return v;
  return "";
}

bool ApiRequest::HasHeader(std::string_view name) const {
  for (const auto& h : Headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

ApiFault ApiFault::WithStatus(int status, std::string body) {
  ApiFault f;
  f.Status = status;
  f.Body = std::move(body);
  return f;
}
ApiFault ApiFault::NotJson() { return WithStatus(200, "<html><body>Service Unavailable</body></html>"); }
// Valid JSON whose fields have the wrong types: success is a string, code a number, message a
// boolean and item a string. It gets past a parser and tests the reading of the fields.
ApiFault ApiFault::WrongTypes() {
  return WithStatus(200, R"({"success":"yes","error":{"code":1,"message":true},"item":"none"})");
}
ApiFault ApiFault::EmptyBody() { return WithStatus(200, ""); }
// The session sends only half of this body under a Content-Length that promises all of it.
ApiFault ApiFault::CloseMidBody() {
  ApiFault f = WithStatus(200, success());
  f.kind = Kind::CloseMidBody;
  return f;
}
// Only the kind matters to the session here: resetMidBody makes its own head and filler and
// ignores this body.
ApiFault ApiFault::ResetMidBody() {
  ApiFault f = WithStatus(200, success());
  f.kind = Kind::ResetMidBody;
  return f;
}
ApiFault ApiFault::ResetAtOnce() {
  ApiFault f;
  f.kind = Kind::ResetAtOnce;
  return f;
}
ApiFault ApiFault::RedirectOnce(int status, std::string location) {
  ApiFault f;
  f.kind = Kind::Redirect;
  f.Status = status;
  f.Location = std::move(location);
  // State::answer counts this down to 0, after which the route answers normally, so a client that
  // follows the redirect back to the same route gets a real reply.
  f.Times = 1;
  return f;
}

// Held by shared_ptr in the accept loop and every session. The acceptor is bound to port 0, so the
// system picks a free port, and it listens as soon as the constructor is done.
struct FakeApi::State {
  State(asio::any_io_executor ex, ServerCert cert, Account acct)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls(ServerContext(cert)),
        account(std::move(acct)) {
    if (account.Expires.empty()) account.Expires = dayFromNow();
  }

  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  // Not changed after construction, which is why GetAccount can hand out a reference without the
  // lock.
  Account account;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Bearer tokens accepted now: login and AcceptToken add to the set and logout removes from it.
  // Repeated logins insert the same account token, so one logout ends them all.
  std::set<std::string> tokens;
  // At most one fault per route. A positive Times counts down per request, 0 means spent (the
  // entry stays but is passed over), and a negative value never runs out.
  std::map<ApiRoute, ApiFault> faults;
  // In the order they were answered; the route is empty for a path that routeOf does not know.
  std::vector<std::pair<std::optional<ApiRoute>, ApiRequest>> requests;

  // Reads tokens, so mu must be held. The scheme is matched exactly, including its case and single
  // space.
  bool bearerValid(const ApiRequest& r) const {
    const std::string auth = r.Header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    return auth.starts_with(scheme) && tokens.contains(auth.substr(scheme.size()));
  }

  // The platform's answer to a well-formed use of the route. Called with mu held.
  Answer normal(ApiRoute route, const ApiRequest& r) {
    // Checked before the token, so a wrong method gives 405 even to a client that is not logged
    // in.
    if (r.Method != methodOf(route))
      return {ApiFault::Kind::Answer, 405, failure("405", "Method not allowed"), ""};
    if (route == ApiRoute::Login) {
      boost::system::error_code ec;
      bj::value body = bj::parse(r.Body, ec);
      // Parsing with an error code does not throw, so a malformed body becomes a 400 instead of
      // ending the session with an exception.
      if (ec || !body.is_object())
        return {ApiFault::Kind::Answer, 400, failure("400", "Invalid request body"), ""};
      const auto& o = body.get_object();
      const auto* email = o.if_contains("email");
      const auto* password = o.if_contains("password");
      // The null and type tests must come before get_string. A missing field, a wrong type and
      // wrong credentials all give the same 401.
      if (email == nullptr || password == nullptr || !email->is_string() || !password->is_string() ||
          email->get_string() != account.Email || password->get_string() != account.Password)
        return {ApiFault::Kind::Answer, 401, failure("401", "Invalid email or password"), ""};
      tokens.insert(account.Token);
      return {ApiFault::Kind::Answer, 200,
              success(bj::object{{"token", account.Token}, {"expires", account.Expires}}), ""};
    }
    // Login has returned by now, so this guards all the other routes.
    if (!bearerValid(r)) return {ApiFault::Kind::Answer, 401, failure("401", "Unauthorized"), ""};
    switch (route) {
      case ApiRoute::Logout:
        // Drops the 7 characters of "Bearer "; bearerValid has already made sure that they are
        // there.
        tokens.erase(r.Header("Authorization").substr(7));
        return {ApiFault::Kind::Answer, 200, success(), ""};
      case ApiRoute::User:
        return {ApiFault::Kind::Answer, 200,
                success(bj::object{{"id", account.UserId},
                                   {"name", account.Name},
                                   {"email", account.Email},
                                   {"avatar", ""},
                                   {"username", "testuser"},
                                   {"superAdmin", false},
                                   {"notification", true},
                                   {"organizationId", account.OrganizationId},
                                   {"organizationOwner", true},
                                   {"memberOrganizationIds", bj::array{account.OrganizationId}}}),
                ""};
      case ApiRoute::Register: {
        boost::system::error_code ec;
        bj::value body = bj::parse(r.Body, ec);
        // if_object gives null for JSON that is not an object, so one null test below covers both
        // that and a parse error.
        const bj::object* o = ec ? nullptr : body.if_object();
        if (o == nullptr || !o->contains("uuid") || !o->contains("name"))
          return {ApiFault::Kind::Answer, 400, failure("400", "Invalid request body"), ""};
        // Echoes the uuid and name as sent, whatever their JSON type; organizationId falls back to
        // 0 and private to false when the request lacks them.
        bj::object item{
            {"uuid", o->at("uuid")},
            {"userId", account.UserId},
            {"organizationId", o->contains("organizationId") ? o->at("organizationId") : bj::value(0)},
            {"port", 0},
            {"bridgeName", o->at("name")},
            {"private", o->contains("personal") ? o->at("personal") : bj::value(false)},
            {"bridgeServerHttpPort", 443},
            {"bridgeType", "bridge"}};
        return {ApiFault::Kind::Answer, 200, success(std::move(item)), ""};
      }
      case ApiRoute::Deregister:
        return {ApiFault::Kind::Answer, 200, success(), ""};
      case ApiRoute::Login:
        break;
    }
    return {ApiFault::Kind::Answer, 500, failure("500", "Internal error"), ""};
  }

  // Records the request and decides the answer.
  Answer answer(ApiRequest r) {
    // Held for the whole decision, so two connections can't both use up the last run of a fault,
    // and the requests are recorded in the order they were decided.
    std::lock_guard lock(mu);
    const auto route = routeOf(r.Path());
    Answer a;
    if (!route) {
      a = {ApiFault::Kind::Answer, 404, failure("404", "Not found"), ""};
    } else if (auto f = faults.find(*route); f != faults.end() && f->second.Times != 0) {
      // With Times at 1 this request takes the fault and leaves 0, so the next one goes to normal.
      // A negative value is left as it is.
      if (f->second.Times > 0) --f->second.Times;
      a = {f->second.kind, f->second.Status, f->second.Body, f->second.Location};
    } else {
      a = normal(*route, r);
    }
    // Moved only now because normal reads r. The record is made before the session writes
    // anything, so a client that has its answer will find its request in Requests().
    requests.emplace_back(route, std::move(r));
    changed.notify_all();
    return a;
  }
};

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

// Closing with linger on and a zero timeout makes TCP send a reset and drop unsent data instead of
// ending the stream in order. No TLS close_notify is sent.
void reset(TlsStream& s) {
  boost::system::error_code ignored;
  s.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  s.lowest_layer().close(ignored);
}

// The most a peer's kernel holds for a socket it has not read: the receive buffer's ceiling.
std::size_t receiveBufferCeiling() {
  // The three numbers are the minimum, default and maximum receive buffer in bytes. Where the file
  // can't be read, as on systems other than Linux, 32 MiB is used.
  std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
  std::size_t low = 0, initial = 0, max = 0;
  if (in >> low >> initial >> max && max > 0) return max;
  return 32u << 20;
}

// A reset discards what the peer's kernel has received but not handed to the program yet, so
// a reset right after a short answer head often takes the head with it. Writing more body
// than the peer's receive buffer and our send buffer can hold proves the peer has read past
// the head; the reset then lands in the middle of the body.
asio::awaitable<void> resetMidBody(TlsStream& stream) {
  constexpr int kSendBuffer = 64 * 1024;
  boost::system::error_code ec;
  stream.lowest_layer().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  // With a ceiling of 6291456 this is 6291456 + 262144 + 1048576 = 7602176 bytes, or 116 writes of
  // filler. The head promises twice that, 15204352, so the body is still incomplete at the reset.
  const std::size_t sent = receiveBufferCeiling() + 4 * kSendBuffer + (1u << 20);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(2 * sent) +
      "\r\n\r\n";
  auto [hec, hn] =
      co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  const std::string filler(64 * 1024, ' ');
  // A failed head write skips the loop and a failed filler write leaves it; both still end in the
  // reset. The loop may pass sent by less than one filler, far below the promised length.
  for (std::size_t done = 0; !hec && done < sent; done += filler.size()) {
    auto [wec, n] =
        co_await asio::async_write(stream, asio::buffer(filler), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  reset(stream);
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<FakeApi::State> state) {
  TlsStream stream(std::move(socket), *state->tls);
  auto [hec] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;  // a client that refused our certificate, say
  // Kept across the loop because a read may take in the start of the next request, which the
  // following async_read must find here.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    ApiRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const bool keepAlive = req.keep_alive();
    // Fixes the reply and records the request before any fault acts, so even a request that is
    // reset at once shows up in Requests().
    const Answer a = state->answer(std::move(r));

    if (a.kind == ApiFault::Kind::ResetAtOnce) {
      reset(stream);
      co_return;
    }
    if (a.kind == ApiFault::Kind::ResetMidBody) {
      co_await resetMidBody(stream);
      co_return;
    }
    if (a.kind == ApiFault::Kind::CloseMidBody) {
      // For the 49-byte body of success() this declares 49 and sends 24, which ends just after
      // "error":. The head is written by hand because prepare_payload would set the length to what
      // is really sent.
      const std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(a.body.size()) + "\r\n\r\n" +
                              a.body.substr(0, a.body.size() / 2);
      auto [wec, m] =
          co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        reset(stream);
        co_return;
      }
      // close_notify, then the socket: the body ends early in an orderly way.
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    if (a.kind == ApiFault::Kind::Redirect) {
      res.set(http::field::location, a.location);
    } else {
      res.set(http::field::content_type, "application/json");
      res.body() = a.body;
    }
    res.keep_alive(keepAlive);
    // Sets Content-Length from the body, so it must come after the body is filled in. A redirect
    // gets a length of 0.
    res.prepare_payload();
    auto [wec, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keepAlive) {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeApi::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed with the server
    asio::co_spawn(state->acceptor.get_executor(), session(std::move(socket), state), asio::detached);
  }
}

}  // namespace

// The port is open before this returns, so Port() and BaseUrl() work at once, but connections are
// served only while the executor runs.
FakeApi::FakeApi(asio::any_io_executor ex, ServerCert cert, Account account)
    : state_(std::make_shared<State>(ex, cert, std::move(account))) {
  asio::co_spawn(ex, acceptLoop(state_), asio::detached);
}

FakeApi::~FakeApi() {
  // The acceptor belongs to the serving thread.
  asio::post(state_->acceptor.get_executor(), [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

std::uint16_t FakeApi::Port() const { return state_->acceptor.local_endpoint().port(); }
std::string FakeApi::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(Port()); }
const FakeApi::Account& FakeApi::GetAccount() const { return state_->account; }

void FakeApi::SetFault(ApiRoute route, ApiFault fault) {
  std::lock_guard lock(state_->mu);
  // Replaces any earlier fault of the route, including what was left of its count.
  state_->faults[route] = std::move(fault);
}

void FakeApi::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void FakeApi::AcceptToken(std::string token) {
  std::lock_guard lock(state_->mu);
  // Makes a token valid without a login, for instance one that a client has stored from before.
  state_->tokens.insert(std::move(token));
}

std::vector<ApiRequest> FakeApi::Requests() const {
  std::lock_guard lock(state_->mu);
  std::vector<ApiRequest> out;
  for (const auto& r : state_->requests) out.push_back(r.second);
  return out;
}

std::vector<ApiRequest> FakeApi::RequestsTo(ApiRoute route) const {
  std::lock_guard lock(state_->mu);
  std::vector<ApiRequest> out;
  // Requests to unknown paths hold an empty route and so never match; only Requests() shows them.
  for (const auto& r : state_->requests)
    if (r.first == route) out.push_back(r.second);
  return out;
}

bool FakeApi::WaitForRequests(ApiRoute route, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts from the start of the record, not from this call: with count 2, one earlier request and
  // one new one are enough. It blocks the calling thread, so it must not run on the only thread
  // that serves the executor.
  return state_->changed.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : state_->requests)
      if (r.first == route) ++n;
    return n >= count;
  });
}

std::string_view FakeApi::PathOf(ApiRoute route) {
  switch (route) {
    case ApiRoute::Login:
      return "/api/v1/auth/login";
    case ApiRoute::Logout:
      return "/api/v1/auth/logout";
    case ApiRoute::User:
      return "/api/v1/user";
    case ApiRoute::Register:
      return "/api/v1/bridges";
    case ApiRoute::Deregister:
      // A template, not a usable address: the caller puts the bridge's id in place of {id}.
      return "/api/v1/bridges/{id}/deregister";
  }
  return "";
}

}  // namespace bridge::testsupport
