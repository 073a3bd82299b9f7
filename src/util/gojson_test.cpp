/*
 * Pins the exact error texts of Parse and ParseFirst, and the names KindName gives. The error
 * tests walk through tables of texts and put each row's name on gtest's trace, so a failure shows
 * which input caused it.
 */
#include "util/gojson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bridge::util::gojson {
namespace {

TEST(GoJsonTest, ParseErrorTexts) {
  struct Case {
    std::string_view name;
    // Owns its bytes, because some rows build the text at run time; a view of such a temporary
    // would dangle once the table is initialised.
    std::string text;
    std::string_view wantError;  // empty: parses
  };
  // The too-deep row has one bracket more than the limit, so 10000 are pushed and the last is
  // refused. The row with the cut-off number ends in a number that could stand alone, but its
  // object is still open, so the text counts as incomplete.
  const Case cases[] = {
      {"object", R"({"a":[1,"x",null]})", ""},
      {"white space around", " \n{}\t ", ""},
      {"empty", "", "unexpected end of JSON input"},
      {"only space", "  ", "unexpected end of JSON input"},
      {"cut off", R"({"a":)", "unexpected end of JSON input"},
      {"bad start", "x", "invalid character 'x' looking for beginning of value"},
      {"trailing value", "{} {}", "invalid character '{' after top-level value"},
      {"trailing quote", "1\"", "invalid character '\"' after top-level value"},
      {"control byte", std::string("\x01", 1), "invalid character '\\x01' looking for beginning of value"},
      {"high byte", "\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"invalid UTF-8 in a string", "\"\xff\"", ""},
      // The first offending byte is named the way the peers' scanner names it.
      {"no colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"no comma in object", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"no comma in array", "[1 2]", "invalid character '2' after array element"},
      {"key not a string", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"line feed in a string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"bad unicode escape", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"minus alone", "-x", "invalid character 'x' in numeric literal"},
      {"point alone", "1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"empty exponent", "1e+]", "invalid character ']' in exponent of numeric literal"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"misspelt literal", "[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"cut-off number in an object", R"({"a":1)", "unexpected end of JSON input"},
      {"too deep", std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    // A parsed text is mapped to an empty string, so one comparison covers both outcomes and
    // error() is read only after a failure.
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.wantError);
  }
}

TEST(GoJsonTest, ParseFirstStopsAfterOneValue) {
  auto got = ParseFirst(" [\"a\"] [\"b\"]");
  // Has to be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->as_array().at(0).as_string(), "a");

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view wantError;
  };
  // The cut-off array is reported as "unexpected EOF" here, where Parse would say "unexpected end
  // of JSON input". In the last row a valid second value follows, and the error must still name
  // the faulty byte of the first.
  const Case cases[] = {
      {"nothing", " \r\n", "EOF"},
      {"cut off", "[\"a\"", "unexpected EOF"},
      {"bad start", " ]", "invalid character ']' looking for beginning of value"},
      {"no colon", R"({"a" 1} {})", "invalid character '1' after object key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ParseFirst(c.text);
    EXPECT_EQ(bad ? std::string() : bad.error().Text(), c.wantError);
  }
}

TEST(GoJsonTest, KindNames) {
  EXPECT_EQ(KindName(boost::json::value("s")), "string");
  EXPECT_EQ(KindName(boost::json::value(1.5)), "number");
  // 2^63 is one more than the largest signed 64-bit value, so this is the unsigned kind and 1.5
  // above is the floating-point one; both must read as "number".
  EXPECT_EQ(KindName(boost::json::value(std::uint64_t{1} << 63)), "number");
  EXPECT_EQ(KindName(boost::json::value(true)), "bool");
  EXPECT_EQ(KindName(boost::json::value(nullptr)), "null");
  EXPECT_EQ(KindName(boost::json::value(boost::json::array{})), "array");
  EXPECT_EQ(KindName(boost::json::value(boost::json::object{})), "object");
}

}  // namespace
}  // namespace bridge::util::gojson
