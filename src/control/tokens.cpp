#include "control/model.hpp"

#include "health/stats.hpp"

namespace bridge::client {

util::Error Model::updateJWTData(std::string token) {
  // Decoding under the exclusive lock lets a reader see the old token with the old expiry or
  // the new token with the new expiry, never a mix.
  std::lock_guard lock(jwtMutex_);
  jwtToken_ = std::move(token);
  auto claims = parseJWT(jwtToken_);
  if (!claims) {
    log::GlobalLogger().Errorf("Failed to parse JWT: %s", claims.error().Text());
    return claims.error();
  }
  jwtTokenExpiresAt_ = claims->Registered.ExpiresAt;
  health::Process().TokenExpiresAt(serverEndpointIndex_, jwtTokenExpiresAt_);
  return {};
}

JWTData Model::getJWTData() const {
  std::lock_guard lock(jwtMutex_);
  return JWTData{jwtToken_, jwtTokenExpiresAt_};
}

}  // namespace bridge::client
