#include "util/gojson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bridge::util::gojson {
namespace {

TEST(GoJsonTest, ParseErrorTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view wantError;  // empty: parses
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.wantError);
  }
}

TEST(GoJsonTest, ParseFirstStopsAfterOneValue) {
  auto got = ParseFirst(" [\"a\"] [\"b\"]");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->as_array().at(0).as_string(), "a");

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view wantError;
  };
  const Case cases[] = {
      {"nothing", " \r\n", "EOF"},
      {"cut off", "[\"a\"", "unexpected EOF"},
      {"bad start", " ]", "invalid character ']' looking for beginning of value"},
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
  EXPECT_EQ(KindName(boost::json::value(std::uint64_t{1} << 63)), "number");
  EXPECT_EQ(KindName(boost::json::value(true)), "bool");
  EXPECT_EQ(KindName(boost::json::value(nullptr)), "null");
  EXPECT_EQ(KindName(boost::json::value(boost::json::array{})), "array");
  EXPECT_EQ(KindName(boost::json::value(boost::json::object{})), "object");
}

}  // namespace
}  // namespace bridge::util::gojson
