// Answers of the platform's REST API read into each of its records, and the times they
// carry.
//
// Input: the first byte picks the record; the rest is the answer text.

#include "tamsorin/records.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::tamsorin;
  namespace util = bridge::util;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Outcome o;
      (void)ReadAnswer(text, o);
      break;
    }
    case 1: {
      AuthResponse a;
      (void)ReadAnswer(text, a);
      (void)util::ParseRfc3339(a.Item.Expires);
      (void)util::ParseRfc3339(a.Item.Token);
      break;
    }
    case 2: {
      UserInfoResponse u;
      (void)ReadAnswer(text, u);
      (void)u.Item.IsMemberOfOrganization(u.Item.OrganizationId);
      break;
    }
    default: {
      ClientRegistrationResponse r;
      (void)ReadAnswer(text, r);
      break;
    }
  }
  // A time that reads must write and read back as the same instant.
  auto t = util::ParseRfc3339(text);
  if (!t) return 0;
  (void)util::GoString(*t);
  auto shown = util::FormatRfc3339Nano(*t);
  if (!shown) return 0;
  auto again = util::ParseRfc3339(*shown);
  if (!again || !again->SameInstant(*t)) std::abort();
  return 0;
}
