/*
 * Checks the JSON rules on plain strings and records, with no connection involved. Tables of cases
 * go through AppendString, AppendFloat and DecodeRecord, the last with the shapes of real message
 * records. Expected output and error texts are compared in full, so a change of wording fails here
 * just as a change of format does.
 */
#include "msg/json_wire.hpp"
#include "msg/messages.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace bridge::msg::json {
namespace {

TEST(JsonWire, StringsAreEscapedLikeThePeersEncoder) {
  struct Case {
    std::string_view name, in, want;
  };
  // Invalid UTF-8 is replaced byte by byte, not once per sequence: the two bytes of the cut-off
  // sequence give two U+FFFD, and the four bytes above U+10FFFF give four. DEL is not escaped
  // although it is a control character.
  const Case cases[] = {
      {"html characters", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote, backslash, slash", R"("\/)", R"("\"\\/")"},
      {"control characters", "\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"DEL and valid UTF-8 pass", "\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"stray byte", "a\xffz", R"("a\ufffdz")"},
      {"cut-off sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AppendString adds to what is already there, so each case starts with an empty string.
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWire, FloatsInShortestFormWithExponentsOnlyAtTheExtremes) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the switch to exponents.
  // 1e-7 loses the padding zero of its exponent, while 1.2345e-10 keeps both digits. Negative zero
  // keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {-2.5e300, "-2.5e+300"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(AppendFloat(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // Both failing calls can share one string because the error text alone is compared.
  EXPECT_EQ(AppendFloat(out, std::numeric_limits<double>::quiet_NaN()).Text(),
            "json: unsupported value: NaN");
  EXPECT_EQ(AppendFloat(out, -std::numeric_limits<double>::infinity()).Text(),
            "json: unsupported value: -Inf");
}

TEST(JsonWire, MembersMatchExactlyThenWithoutCase) {
  struct Case {
    std::string_view name, text, wantJWT, wantClientId;
  };
  // Keys that differ only in case still address one field, so the later value replaces the earlier
  // one, just as with an exact repeat. A null, whether for a member or for the whole text, changes
  // nothing and is no error.
  const Case cases[] = {
      {"exact", R"({"JWT":"a","ClientId":"c"})", "a", "c"},
      {"lower case", R"({"jwt":"a"})", "a", "keep"},
      {"mixed case", R"({"Jwt":"a","CLIENTID":"c"})", "a", "c"},
      {"last member wins", R"({"JWT":"x","jwt":"y"})", "y", "keep"},
      {"repeated member", R"({"JWT":"x","JWT":"y"})", "y", "keep"},
      {"unknown members ignored", R"({"Nope":{"deep":[1,2]},"JWT":"a"})", "a", "keep"},
      {"null keeps the value", R"({"JWT":null,"ClientId":null})", "old", "keep"},
      {"null payload", "null", "old", "keep"},
      {"invalid UTF-8 read as U+FFFD", "{\"JWT\":\"a\xff\"}", "a\xef\xbf\xbd", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record starts with recognisable values, so a field that decoding left alone can be told
    // from one it cleared.
    AuthResp r{.ClientId = "keep", .JWT = "old"};
    ASSERT_FALSE(DecodeRecord(c.text, ShapeOf<AuthResp>(), &r));
    EXPECT_EQ(r.JWT, c.wantJWT);
    EXPECT_EQ(r.ClientId, c.wantClientId);
  }
}

TEST(JsonWire, WrongTypesAndBadTextAreErrors) {
  struct Case {
    std::string_view name, text, want;
  };
  // 9223372036854775808 is one more than the largest int64, so it is reported as a number that
  // does not fit and not cut down. Empty and blank texts give the same error as a text that breaks
  // off, while extra text after a complete value has an error of its own.
  const Case cases[] = {
      {"string into integer", R"({"ErrorCode":"2"})",
       "json: cannot unmarshal string into Go struct field AuthResp.ErrorCode of type int64"},
      {"number into text", R"({"ClientId":5})",
       "json: cannot unmarshal number into Go struct field AuthResp.ClientId of type string"},
      {"fraction into integer", R"({"ErrorCode":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field AuthResp.ErrorCode of type int64"},
      {"integer overflow", R"({"ErrorCode":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field AuthResp.ErrorCode of type "
       "int64"},
      {"object into text", R"({"JWT":{}})",
       "json: cannot unmarshal object into Go struct field AuthResp.JWT of type string"},
      {"array as payload", "[]", "json: cannot unmarshal array into Go value of type msg.AuthResp"},
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n", "unexpected end of JSON input"},
      {"cut off", R"({"JWT":"a)", "unexpected end of JSON input"},
      {"trailing text", R"({"JWT":"a"}x)", "invalid character 'x' after top-level value"},
      {"not JSON", "hello", "invalid character 'h' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthResp r;
    EXPECT_EQ(DecodeRecord(c.text, ShapeOf<AuthResp>(), &r).Text(), c.want);
  }

  // The peer's decoder goes on after a type error: later members are still read.
  AuthResp r;
  // The bad ErrorCode stands before ClientId in the text, so the next check would fail if decoding
  // stopped at the first error. EXPECT_TRUE here means that an error was returned.
  EXPECT_TRUE(DecodeRecord(R"({"ErrorCode":"x","ClientId":"c"})", ShapeOf<AuthResp>(), &r));
  EXPECT_EQ(r.ClientId, "c");
}

TEST(JsonWire, NestedAccessInformation) {
  struct Case {
    std::string_view name, text, want;
  };
  // The two type errors name different records. A wrong member inside the nested record is charged
  // to AccessInfo with the full path, but an array in place of that record is charged to
  // ReqBridge, which holds the field. Errors about times carry no path at all.
  const Case cases[] = {
      {"wrong member type", R"({"TamsorinAccessInfo":{"AuthToken":1}})",
       "json: cannot unmarshal number into Go struct field AccessInfo.TamsorinAccessInfo.AuthToken of type "
       "string"},
      {"not an object", R"({"TamsorinAccessInfo":[]})",
       "json: cannot unmarshal array into Go struct field ReqBridge.TamsorinAccessInfo of type "
       "tamsorin.AccessInfo"},
      {"time not a string", R"({"TamsorinAccessInfo":{"AuthTokenValidDate":0}})",
       "Time.UnmarshalJSON: input is not a JSON string"},
      {"time of another layout", R"({"TamsorinAccessInfo":{"AuthTokenValidDate":"2021-06-01 18:30:00.000"}})",
       R"(parsing time "2021-06-01 18:30:00.000" as "2006-01-02T15:04:05Z07:00": cannot parse " 18:30:00.000" as "T")"},
      {"bool", R"({"Private":"false"})",
       "json: cannot unmarshal string into Go struct field ReqBridge.Private of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReqBridge r;
    EXPECT_EQ(DecodeRecord(c.text, ShapeOf<ReqBridge>(), &r).Text(), c.want);
  }

  // Matching without regard to case has to work at both levels, so the outer member and the inner
  // token are given in lower case.
  ReqBridge r;
  ASSERT_FALSE(DecodeRecord(
      R"({"tamsorinaccessinfo":{"authtoken":"t","AuthTokenValidDate":"2021-06-01T20:30:00.25+02:00"},"Private":true})",
      ShapeOf<ReqBridge>(), &r));
  EXPECT_EQ(r.TamsorinAccessInfo.AuthToken, "t");
  // 20:30:00.25 at two hours ahead is 18:30:00.25 UTC, which is 1622572200 seconds and 250000000
  // nanoseconds.
  EXPECT_TRUE(r.TamsorinAccessInfo.AuthTokenValidDate.SameInstant(util::Time::Unix(1622572200, 250000000)));
  // The offset is kept beside the instant and not normalised to UTC: two hours are 7200 seconds.
  EXPECT_EQ(r.TamsorinAccessInfo.AuthTokenValidDate.offsetSeconds, 7200);
  EXPECT_TRUE(r.Private);
}

}  // namespace
}  // namespace bridge::msg::json
