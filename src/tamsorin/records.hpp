#pragma once
// The records the platform's REST API sends back, and how an answer text is read into them.

#include "tamsorin/entities.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::tamsorin {

// An API error as the platform reports it.
struct Error {
  std::string Code{};
  std::string Message{};
};

// The head of every answer; its members stand at the top level of the answer's object.
struct Outcome {
  bool Success = false;
  tamsorin::Error Error{};
  std::string ResultMessage{};  // never read from or written to JSON
};

struct TokenInfo {
  std::string Token{};
  std::string Expires{};  // "2021-06-01 18:30:00.000", UTC
};

// The login answer; the token comes under "item".
struct AuthResponse : Outcome {
  TokenInfo Item{};
};

struct UserInfo {
  std::int64_t Id = 0;
  std::string Name{};
  std::string Email{};
  std::string Avatar{};
  std::string Username{};
  bool SuperAdmin = false;
  bool Notification = false;
  std::int64_t OrganizationId = 0;
  bool OrganizationOwner = false;
  std::vector<std::int64_t> MemberOrganizationIds{};

  // Only the member list counts; the user's own OrganizationId is not consulted.
  bool IsMemberOfOrganization(std::int64_t organizationId) const;
};

struct UserInfoResponse : Outcome {
  UserInfo Item{};
};

// A registered bridge as the platform knows it (not the program's own bridge client).
struct BridgeClient {
  std::string Uuid{};
  std::int64_t UserId = 0;
  std::int64_t OrganizationId = 0;
  std::int64_t Port = 0;
  std::string BridgeName{};
  bool Private = false;
  std::string BridgeServerPublicHostname{};   // not a JSON member
  std::string BridgeServerPrivateHostname{};  // not a JSON member
  std::int64_t BridgeServerHttpPort = 0;
  std::string BridgeType{};
  AccessInfo TamsorinAccessInfo{};  // not a JSON member
};

struct ClientRegistrationResponse : Outcome {
  BridgeClient Item{};
};

// Reads the first JSON value of text into the record (text after it is ignored). Member names
// match fields without regard to letter case, unknown members are skipped, null leaves a field
// as it was. A member of the wrong kind is an error, but every other member is still read.
// Nothing is filled when text is not JSON.
util::Error ReadAnswer(std::string_view text, Outcome& out);
util::Error ReadAnswer(std::string_view text, AuthResponse& out);
util::Error ReadAnswer(std::string_view text, UserInfoResponse& out);
util::Error ReadAnswer(std::string_view text, ClientRegistrationResponse& out);

}  // namespace bridge::tamsorin
