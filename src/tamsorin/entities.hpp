#pragma once
// Records shared with the platform: the access information that carries the API token.

#include "util/time.hpp"

#include <string>
#include <string_view>

namespace bridge::tamsorin {

// A bridge client's access to the platform. Filled during set-up, read-only afterwards.
struct AccessInfo {
  std::string AuthToken{};
  util::Time AuthTokenValidDate{};
  std::string AuthEmail{};     // never filled by this program
  std::string AuthPassword{};  // never filled by this program
  std::string ApiEndpoint{};   // scheme and host, no trailing "/"

  // Reads the login answer's expiry, "2021-06-01 18:30:00.000" in UTC; a text of any other
  // shape gives the zero time, so the token counts as expired.
  void SetTokenValidDate(std::string_view text);
  // The valid date is the token-given mark (the Unix epoch, in whatever zone).
  bool IsTokenAuthentication() const;
  bool IsTokenValid() const;
  bool IsAuthValid() const;
};

// The valid date stored when the user gave a token: the Unix epoch held in the local zone.
util::Time TokenAuthenticationMark();

// %v form with the token and password masked.
std::string GoValue(const AccessInfo& a);

}  // namespace bridge::tamsorin
