#pragma once
// The bridge token: a JSON Web Token the bridge server issues. The client never verifies it;
// it keeps it, sends it back, and reads only its expiry.

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::client {

// The registered claims of RFC 7519; absent ones are empty or 0.
struct RegisteredClaims {
  std::string Audience{};      // "aud"
  std::int64_t ExpiresAt = 0;  // "exp", Unix seconds
  std::string Id{};            // "jti"
  std::int64_t IssuedAt = 0;   // "iat"
  std::string Issuer{};        // "iss"
  std::int64_t NotBefore = 0;  // "nbf"
  std::string Subject{};       // "sub"

  // Each check passes when its claim is absent unless `required`.
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyExpiresAt(std::int64_t now, bool required) const;
  bool VerifyIssuedAt(std::int64_t now, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  bool VerifyNotBefore(std::int64_t now, bool required) const;
};

struct Claims {
  std::string ClientID{};  // "clientid"
  RegisteredClaims Registered;

  // The time claims against the clock: expired, issued in the future or not yet valid fail.
  util::Error Valid() const;
};

// Decodes without verification: three dot-separated parts, header and claims base64url and
// JSON objects, the header's "alg" one the usual JWT libraries know (HS/RS/ES/PS 256/384/512,
// EdDSA, none); the signature and the time claims are not checked. A claim of the wrong JSON
// type is refused. On failure logs "Error decoding JWT token: %v" at info on the global logger.
util::Result<Claims> parseJWT(std::string_view token);

}  // namespace bridge::client
