/*
 * Turns a token's text into Claims without checking its signature. parseJWT hands the text to
 * decodeUnverified, which splits it at the dots, decodes header and claims through base64url and
 * JSON, copies the known claims and finally looks at the algorithm name. The first failing step
 * returns its error, and parseJWT logs it. The time checks are separate: Claims::Valid runs them
 * on claims already decoded.
 */
#include "control/jwt.hpp"

#include "log/logger.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace bridge::client {

namespace json = boost::json;

namespace {

// The "alg" names of the usual JWT libraries' signing methods.
constexpr std::array<std::string_view, 14> kKnownAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                               "RS512", "ES256", "ES384", "ES512", "PS256",
                                                               "PS384", "PS512", "EdDSA", "none"};

// Returns -1 for a character outside the alphabet, which includes '+', '/' and '='.
int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// base64url with or without padding, as JWT libraries accept it.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  std::size_t end = text.size();
  // Padding is removed only from text whose length is a multiple of 4. "QQ==" shrinks to "QQ" and
  // decodes to "A", but "QQ=" keeps its '=' and is refused in the loop.
  if (end % 4 == 0) {
    std::size_t pad = 0;
    while (pad < 2 && end > 0 && text[end - 1] == '=') {
      --end;
      ++pad;
    }
  }
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = base64UrlValue(text[i]);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator harmlessly, since no more than 12 are
    // pending at once. Bits left after the last character are ignored.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

util::Error wrongType(std::string_view member, std::string_view want) {
  return util::Error("token claim \"" + std::string(member) + "\" is not " + std::string(want));
}

util::Error readText(const json::value& v, std::string_view member, std::string& out) {
  if (v.is_null()) return {};  // null leaves the claim absent
  if (!v.is_string()) return wrongType(member, "a string");
  out = std::string(v.get_string());
  return {};
}

// The JSON parser yields uint64 only for numbers above the int64 range, and double for fractions
// and exponents. So 1.5 and 1e9 are both refused as not whole numbers, even though 1e9 has a whole
// value.
util::Error readInteger(const json::value& v, std::string_view member, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) return wrongType(member, "a 64-bit integer");
  return wrongType(member, "a whole number");
}

// Members match their claim exactly or, failing that, without regard to case; a later member
// for the same claim wins, as with the usual JSON decoders of tokens.
util::Error readClaims(const json::object& o, Claims& c) {
  struct Field {
    std::string_view name;
    std::string* text;
    std::int64_t* number;
  };
  auto& r = c.Registered;
  // Each row sets exactly one of text and number, and that choice selects the reader below.
  const Field fields[] = {
      {"clientid", &c.ClientID, nullptr}, {"aud", &r.Audience, nullptr},
      {"exp", nullptr, &r.ExpiresAt},     {"jti", &r.Id, nullptr},
      {"iat", nullptr, &r.IssuedAt},      {"iss", &r.Issuer, nullptr},
      {"nbf", nullptr, &r.NotBefore},     {"sub", &r.Subject, nullptr},
  };
  for (const auto& member : o) {
    const std::string_view key = member.key();
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (util::EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    // A null leaves out untouched, so {"exp":1,"EXP":null} keeps 1, while {"exp":1,"EXP":2} ends
    // with 2.
    auto err = match->text ? readText(member.value(), match->name, *match->text)
                           : readInteger(member.value(), match->name, *match->number);
    if (err) return err;
  }
  return {};
}

// The argument what names the part in the error text, so a caller can tell a bad header from bad
// claims.
util::Result<json::object> decodeObject(std::string_view part, std::string_view what) {
  auto bytes = decodeBase64Url(part);
  if (!bytes) return util::Error("token " + std::string(what) + " is not valid base64url");
  boost::system::error_code ec;
  json::value v = json::parse(*bytes, ec);
  if (ec) return util::Error("token " + std::string(what) + " is not valid JSON: " + ec.message());
  if (!v.is_object()) return util::Error("token " + std::string(what) + " is not a JSON object");
  return std::move(v.get_object());
}

util::Result<Claims> decodeUnverified(std::string_view token) {
  std::vector<std::string_view> parts;
  // Empty parts are kept: "a..b" has three parts, and an empty token has one.
  for (std::size_t start = 0;;) {
    const auto dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      break;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  // The signature has to be present as a third part, but its content is never read and may be
  // empty.
  if (parts.size() != 3) return util::Error("token contains an invalid number of segments");

  auto header = decodeObject(parts[0], "header");
  if (!header) return header.error();
  auto claimsObject = decodeObject(parts[1], "claims");
  if (!claimsObject) return claimsObject.error();
  Claims claims;
  if (auto err = readClaims(*claimsObject, claims)) return err;

  // Checked last, so a token with both bad claims and an unknown algorithm reports the claims. The
  // member name and its value must match in exact case.
  const auto* alg = header->if_contains("alg");
  if (!alg || !alg->is_string()) return util::Error("token signing method (alg) is missing");
  const std::string_view name = alg->get_string();
  if (std::find(kKnownAlgorithms.begin(), kKnownAlgorithms.end(), name) == kKnownAlgorithms.end()) {
    return util::Error("token signing method (alg) is unknown: " + std::string(name));
  }
  return claims;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool RegisteredClaims::VerifyAudience(std::string_view cmp, bool required) const {
  if (Audience.empty()) return !required;
  return Audience == cmp;
}

// The expiry second itself still passes: with ExpiresAt 100, now 100 is accepted and 101 is not.
// An explicit 0 counts as absent.
bool RegisteredClaims::VerifyExpiresAt(std::int64_t now, bool required) const {
  if (ExpiresAt == 0) return !required;
  return now <= ExpiresAt;
}

bool RegisteredClaims::VerifyIssuedAt(std::int64_t now, bool required) const {
  if (IssuedAt == 0) return !required;
  return now >= IssuedAt;
}

bool RegisteredClaims::VerifyIssuer(std::string_view cmp, bool required) const {
  if (Issuer.empty()) return !required;
  return Issuer == cmp;
}

bool RegisteredClaims::VerifyNotBefore(std::int64_t now, bool required) const {
  if (NotBefore == 0) return !required;
  return now >= NotBefore;
}

// One clock reading serves the three checks, and the first failure in this order is the one
// reported. Absent claims pass because required is false.
util::Error Claims::Valid() const {
  const std::int64_t now = unixNow();
  if (!Registered.VerifyExpiresAt(now, false)) return util::Error("token is expired");
  if (!Registered.VerifyIssuedAt(now, false)) return util::Error("token used before issued");
  if (!Registered.VerifyNotBefore(now, false)) return util::Error("token is not valid yet");
  return {};
}

// Callers receive the same error that is logged here.
util::Result<Claims> parseJWT(std::string_view token) {
  auto claims = decodeUnverified(token);
  if (!claims) log::GlobalLogger().Infof("Error decoding JWT token: %v", claims.error());
  return claims;
}

}  // namespace bridge::client
