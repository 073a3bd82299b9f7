#pragma once
// The platform's REST API: its endpoint table, the two request routines and the client with
// its five operations. Every call takes the API base URL (scheme and host, no trailing "/");
// nothing here keeps it or any other state between calls, so any task may call at any time.
//
// Requests run on a small pool of worker threads and are awaited: the calling event loop
// keeps running meanwhile. A failed exchange is an empty answer text, never an exception.
// One failure ends the process instead: an answer whose body breaks off while it is read
// (the time and the read error on standard error, exit status 1).

#include "tamsorin/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace bridge::tamsorin {

// One row of the endpoint table. Context is appended to the base URL as it is (a base URL
// ending in "/" gives "//"); Template is a body with %s, %d and %t places, or empty.
struct ApiEntry {
  std::string_view Context;
  std::string_view Template;
};

// "LOGIN", "LOGOUT", "REGISTER_CLIENT", "DE_REGISTER_CLIENT" (Context has a %s for the bridge
// id), "USER_INFO". Never changed after start-up.
extern const std::map<std::string_view, ApiEntry> ApiEntries;

// Sends method to baseUrl + the key's Context with "Content-Type: application/json" and no
// credentials, and returns the whole answer body whatever its status; the empty text when the
// exchange failed, the key is unknown or the answer had no body.
boost::asio::awaitable<std::string> makeRequest(std::string baseUrl, std::string method, std::string key,
                                                std::string body);

// The same with "Authorization: Bearer <token>", to a URL the caller has completed.
boost::asio::awaitable<std::string> makeRequestWithToken(std::string url, std::string method,
                                                         std::string token, std::string body);

// The operations, in this order. Failures come back inside the answer (Success false, the
// API's Error, or one of this client's texts followed by the base URL); none is thrown.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual boost::asio::awaitable<Outcome> DeregisterBridgeClient(std::string apiUrl, std::string token,
                                                                 std::string bridgeId) = 0;
  virtual boost::asio::awaitable<UserInfoResponse> GetUserInfo(std::string apiUrl, std::string token) = 0;
  virtual boost::asio::awaitable<AuthResponse> Login(std::string apiUrl, std::string email,
                                                     std::string password, bool extended) = 0;
  // Always Success true with an empty Error, whatever the platform answered.
  virtual boost::asio::awaitable<Outcome> Logout(std::string apiUrl, std::string token) = 0;
  // Sends the record's Uuid, OrganizationId, BridgeName and Private.
  virtual boost::asio::awaitable<ClientRegistrationResponse> RegisterBridgeClient(std::string apiUrl,
                                                                                  std::string token,
                                                                                  BridgeClient client) = 0;
};

// The REST API over HTTPS. Stateless.
class Client final : public ClientInterface {
 public:
  boost::asio::awaitable<Outcome> DeregisterBridgeClient(std::string apiUrl, std::string token,
                                                         std::string bridgeId) override;
  boost::asio::awaitable<UserInfoResponse> GetUserInfo(std::string apiUrl, std::string token) override;
  boost::asio::awaitable<AuthResponse> Login(std::string apiUrl, std::string email, std::string password,
                                             bool extended) override;
  boost::asio::awaitable<Outcome> Logout(std::string apiUrl, std::string token) override;
  boost::asio::awaitable<ClientRegistrationResponse> RegisterBridgeClient(std::string apiUrl,
                                                                          std::string token,
                                                                          BridgeClient client) override;
};

}  // namespace bridge::tamsorin
