/*
 * Pins the length that Utf8SequenceLength reports for valid, malformed and cut-off sequences, one
 * table row for each.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bridge::util {
namespace {

TEST(Utf8SequenceLength, ValidAndInvalidSequences) {
  struct Case {
    std::string_view name;
    // A std::string rather than a C string, so the nul row keeps its one zero byte.
    std::string text;
    std::size_t at, want;
  };
  // Rows sit on both sides of the narrowed limits: ED 9F BF (U+D7FF) is the last sequence accepted
  // before the surrogates and ED A0 80 (U+D800) the first refused, so a limit moved by one fails
  // here.
  const Case cases[] = {
      {"ascii", "a", 0, 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two bytes", "\xC3\xA9", 0, 2},
      {"three bytes", "\xE2\x82\xAC", 0, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0, 4},
      {"last before surrogates", "\xED\x9F\xBF", 0, 3},
      {"first after surrogates", "\xEE\x80\x80", 0, 3},
      {"in the middle", "ab\xC3\xA9z", 2, 2},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong C1", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
      {"truncated at end", "\xE2\x82", 0, 0},
      {"truncated before ascii", "\xE2\x82z", 0, 0},
      {"bad third byte", "\xF0\x9F\x28\x80", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text, c.at), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bridge::util
