/*
 * Checks token decoding and how the model stores its result. The helpers base64Url and token build
 * token text from readable JSON, so each case shows only the part that matters. parseJWT is tried
 * on accepted and refused texts together with its log output, then the time and name checks on
 * claims built directly. The last tests drive Model::updateJWTData and getJWTData, including from
 * several threads at once.
 */
#include "control/jwt.hpp"

#include "control/model.hpp"
#include "support/client_fixture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bridge::client {
namespace {

using testsupport::CapturedLog;

// Encodes three bytes into four characters. A last single byte gives two characters and a last
// pair gives three, with '=' added only when pad is set. The casts to unsigned char keep bytes
// above 127 from turning negative before the shifts.
std::string base64Url(std::string_view in, bool pad = false) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (in.size() - i == 1) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63]};
    if (pad) out += "==";
  } else if (in.size() - i == 2) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63]};
    if (pad) out += "=";
  }
  return out;
}

// The default signature is arbitrary text, since decoding never reads it.
std::string token(std::string_view header, std::string_view claims,
                  std::string_view signature = "c2lnbmF0dXJl") {
  return base64Url(header) + "." + base64Url(claims) + "." + std::string(signature);
}

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Covers what must be accepted although it looks doubtful: a wrong or empty signature, an expiry
// long past, algorithm "none", and null or missing claims, which leave 0 or an empty string.
TEST(ParseJWT, DecodesWithoutVerifying) {
  struct Case {
    const char* name;
    std::string token;
    std::int64_t wantExp;
    std::string wantClientId;
  };
  const Case cases[] = {
      {"HS256 with exp", token(kHS256, R"({"clientid":"c-1","exp":1700000000,"iat":1699990000})"), 1700000000,
       "c-1"},
      {"no exp", token(kHS256, R"({"clientid":"c-2"})"), 0, "c-2"},
      {"wrong signature", token(kHS256, R"({"exp":5})", "bm90LXRoZS1zaWduYXR1cmU"), 5, ""},
      {"empty signature", token(kHS256, R"({"exp":5})", ""), 5, ""},
      {"expired long ago", token(kHS256, R"({"exp":1})"), 1, ""},
      {"alg none", token(R"({"alg":"none"})", R"({"exp":9})"), 9, ""},
      {"alg EdDSA", token(R"({"alg":"EdDSA"})", R"({"exp":9})"), 9, ""},
      {"alg PS512", token(R"({"alg":"PS512"})", R"({"exp":9})"), 9, ""},
      {"padded base64url", base64Url(kHS256, true) + "." + base64Url(R"({"exp":77})", true) + ".x", 77, ""},
      {"null exp", token(kHS256, R"({"exp":null})"), 0, ""},
      {"member name in other case", token(kHS256, R"({"EXP":12,"ClientID":"c"})"), 12, "c"},
      {"unknown members ignored", token(kHS256, R"({"exp":3,"scope":["a"],"n":1.5})"), 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the check for no log lines covers this token alone.
    CapturedLog logs;
    auto claims = parseJWT(c.token);
    ASSERT_TRUE(claims) << claims.error().Text();
    EXPECT_EQ(claims->Registered.ExpiresAt, c.wantExp);
    EXPECT_EQ(claims->ClientID, c.wantClientId);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

// Each case breaks one rule, and the error returned must also be the text of the single info
// record.
TEST(ParseJWT, RefusesWhatIsNotAToken) {
  struct Case {
    const char* name;
    std::string token;
  };
  // In ".e+/=.x" one '=' is stripped and '+' is then refused; "abcde" leaves one character over.
  // The value 18446744073709551615 fits an unsigned 64-bit integer but not a signed one.
  const Case cases[] = {
      {"empty", ""},
      {"two parts", base64Url(kHS256) + "." + base64Url(R"({"exp":1})")},
      {"four parts", token(kHS256, R"({"exp":1})") + ".x"},
      {"header not base64url", "eyJ!bGci." + base64Url(R"({"exp":1})") + ".x"},
      {"claims not base64url", base64Url(kHS256) + ".e+/=.x"},
      {"impossible base64 length", base64Url(kHS256) + ".abcde.x"},
      {"header not JSON", token("{alg:HS256}", R"({"exp":1})")},
      {"claims not JSON", token(kHS256, R"({"exp":)")},
      {"claims not an object", token(kHS256, "[1]")},
      {"unknown alg", token(R"({"alg":"XX256"})", R"({"exp":1})")},
      {"alg in lower case", token(R"({"alg":"hs256"})", R"({"exp":1})")},
      {"no alg", token(R"({"typ":"JWT"})", R"({"exp":1})")},
      {"alg not a string", token(R"({"alg":256})", R"({"exp":1})")},
      {"exp a string", token(kHS256, R"({"exp":"1700000000"})")},
      {"exp with a fraction", token(kHS256, R"({"exp":1.5})")},
      {"exp in exponent form", token(kHS256, R"({"exp":1e9})")},
      {"exp beyond 64 bits", token(kHS256, R"({"exp":18446744073709551615})")},
      {"clientid a number", token(kHS256, R"({"clientid":5})")},
      {"aud a list", token(kHS256, R"({"aud":["a","b"]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog logs;
    auto claims = parseJWT(c.token);
    ASSERT_FALSE(claims);
    EXPECT_FALSE(claims.error().Text().empty());
    EXPECT_EQ(logs.Messages(log::Level::Info, ""),
              std::vector<std::string>{"Error decoding JWT token: " + claims.error().Text()});
  }
}

TEST(Claims, ValidChecksOnlyTheTimeClaimsPresent) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    const char* name;
    RegisteredClaims r;
    bool wantValid;
  };
  // The offsets of one hour keep the outcome independent of how long the test takes.
  const Case cases[] = {
      {"none", {}, true},
      {"expires later", {.ExpiresAt = now + 3600}, true},
      {"expired", {.ExpiresAt = now - 3600}, false},
      {"issued in the future", {.IssuedAt = now + 3600}, false},
      {"not valid yet", {.NotBefore = now + 3600}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Claims claims{"", c.r};
    // Valid returns an error, so its negation means the claims passed.
    EXPECT_EQ(!claims.Valid(), c.wantValid);
  }
  // A claim that is present but different fails even when it isn't required; required matters only
  // for an absent claim.
  RegisteredClaims r{.Audience = "cloud", .Issuer = "bridge"};
  EXPECT_TRUE(r.VerifyAudience("cloud", true));
  EXPECT_FALSE(r.VerifyAudience("other", false));
  EXPECT_TRUE(r.VerifyIssuer("bridge", true));
  EXPECT_FALSE(RegisteredClaims{}.VerifyExpiresAt(now, true));
  EXPECT_TRUE(RegisteredClaims{}.VerifyExpiresAt(now, false));
}

// Member order matters: io has to exist before m, whose initializer takes its executor.
struct ModelFixture {
  boost::asio::io_context io;
  std::shared_ptr<Model> m = newClientModel(io.get_executor(), std::make_shared<Configuration>(),
                                            std::make_shared<EventsQueue>(io.get_executor()),
                                            std::make_shared<EventsRegistry>(2, log::BridgeLogger()));
};

TEST(UpdateJWTData, StoresTheTokenAndItsExpiry) {
  ModelFixture f;
  const std::string t = token(kHS256, R"({"exp":1700000000})");
  EXPECT_FALSE(f.m->updateJWTData(t));
  EXPECT_EQ(f.m->getJWTData().Token, t);
  EXPECT_EQ(f.m->getJWTData().ExpiresAt, 1700000000);

  // A valid token without an expiry resets the stored one to 0 instead of keeping the previous
  // token's value.
  const std::string noExp = token(kHS256, R"({"clientid":"x"})");
  EXPECT_FALSE(f.m->updateJWTData(noExp));
  EXPECT_EQ(f.m->getJWTData().Token, noExp);
  EXPECT_EQ(f.m->getJWTData().ExpiresAt, 0);
}

// The new text is stored even when it can't be decoded, while the expiry stays that of the last
// good token. The three texts fail at different points: empty, one part only, and a well-formed
// token with an unknown algorithm.
TEST(UpdateJWTData, AFailedUpdateKeepsTheOldExpiryWithTheNewText) {
  for (const std::string& bad :
       {std::string(""), std::string("not-a-token"), token(R"({"alg":"XX"})", "{}")}) {
    SCOPED_TRACE(bad);
    ModelFixture f;
    ASSERT_FALSE(f.m->updateJWTData(token(kHS256, R"({"exp":1700000000})")));
    // Starts after the good update, so only the failed one can add records.
    CapturedLog logs;
    auto err = f.m->updateJWTData(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(f.m->getJWTData().Token, bad);
    EXPECT_EQ(f.m->getJWTData().ExpiresAt, 1700000000);
    const auto lines = logs.Lines();
    // The decoder logs first at info, then the model at error, both with the same error text.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].message, "Error decoding JWT token: " + err.Text());
    EXPECT_EQ(lines[1].level, log::Level::Error);
    EXPECT_EQ(lines[1].message, "Failed to parse JWT: " + err.Text());
    EXPECT_EQ(lines[0].component, "");  // both on the global logger
    EXPECT_EQ(lines[1].component, "");
  }
}

TEST(UpdateJWTData, ReadersNeverSeeATokenWithAnotherTokensExpiry) {
  ModelFixture f;
  const std::string a = token(kHS256, R"({"exp":111})");
  const std::string b = token(kHS256, R"({"exp":222})");
  // Stored before the readers start, so they can't meet the model's initial state and count it as
  // a mismatch.
  ASSERT_FALSE(f.m->updateJWTData(a));
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const JWTData d = f.m->getJWTData();
        // A pair mixing one token's text with the other's expiry would show that the two fields
        // are not read or written as one step.
        const bool consistent = (d.Token == a && d.ExpiresAt == 111) || (d.Token == b && d.ExpiresAt == 222);
        if (!consistent) mismatches.fetch_add(1);
      }
    });
  }
  // Alternates b and a, so each update changes both text and expiry.
  for (int i = 0; i < 2000; ++i) (void)f.m->updateJWTData(i % 2 ? a : b);
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace bridge::client
