#pragma once
// A fake of the platform's REST API over HTTPS on 127.0.0.1 (a port the system picks), with a
// certificate from the test CA. It answers login, user, logout, bridge registration and
// deregistration with the platform's records, records every request, and can be told to
// misbehave on any route.
//
// It serves from the executor it was made with while that executor's context runs; every
// member may be called from any thread (the state is locked), so a test thread can set it up
// and wait on it while another thread runs its context.

#include "support/test_ca.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::testsupport {

struct ApiRequest {
  std::string Method;
  std::string Target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as sent
  std::string Body;

  std::string Path() const;  // Target without the query
  // The first value of the header (any letter case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

enum class ApiRoute { Login, Logout, User, Register, Deregister };

// How a route answers instead of its normal answer.
struct ApiFault {
  enum class Kind {
    Answer,        // Status with Body (and Content-Type application/json)
    CloseMidBody,  // a head announcing Body, half of it, then an orderly close
    ResetMidBody,  // a head, then more body than the client can leave unread (tens of MB), then a TCP reset
    ResetAtOnce,   // the request read, then a TCP reset before any answer
    Redirect,      // Status with "Location: " Location and no body
  };
  Kind kind = Kind::Answer;
  int Status = 200;
  std::string Body;
  std::string Location;
  int Times = -1;  // how many requests it applies to; -1: all

  static ApiFault WithStatus(int status, std::string body);
  static ApiFault NotJson();       // 200, an HTML page
  static ApiFault WrongTypes();    // 200, {"Success":"yes",...}
  static ApiFault EmptyBody();     // 200, Content-Length 0
  static ApiFault CloseMidBody();  // a normal-looking answer cut off
  static ApiFault ResetMidBody();
  static ApiFault ResetAtOnce();
  // Answers status with Location once; the target is served as the route itself.
  static ApiFault RedirectOnce(int status, std::string location);
};

// The one account: logging in with these gives Token, expiring at Expires.
struct ApiAccount {
  std::string Email = "user@example.com";
  std::string Password = "s3cret";
  std::string Token = "api-token-1";
  std::string Expires;  // defaults to a day from now, "2006-01-02 15:04:05.000" in UTC
  std::int64_t UserId = 42;
  std::int64_t OrganizationId = 7;
  std::string Name = "Test User";
};

class FakeApi {
 public:
  using Account = ApiAccount;

  explicit FakeApi(boost::asio::any_io_executor ex, ServerCert cert = ServerCert::Good, Account account = {});
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  std::uint16_t Port() const;
  std::string BaseUrl() const;  // "https://127.0.0.1:<port>"
  const Account& GetAccount() const;

  // The route's requests answer with fault until it has been used Times times.
  void SetFault(ApiRoute route, ApiFault fault);
  void ClearFaults();

  std::vector<ApiRequest> Requests() const;
  std::vector<ApiRequest> RequestsTo(ApiRoute route) const;
  // Waits (blocking) until count requests reached the route; false after timeout. Only of use
  // while another thread runs the server's context.
  bool WaitForRequests(ApiRoute route, std::size_t count, std::chrono::milliseconds timeout) const;
  // A logout makes its token invalid; tokens given on a client's command line are accepted too.
  void AcceptToken(std::string token);

  // The route's path ("/api/v1/auth/login"; the deregister path with "{id}").
  static std::string_view PathOf(ApiRoute route);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge::testsupport
