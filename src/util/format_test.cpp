/*
 * Checks Sprintf and Quote against exact expected texts, covering scalars, quoting and hex,
 * composite values, and the error texts for verbs that do not fit. Each test builds a table whose
 * rows hold a finished result next to the wanted text, then a loop compares the two. All
 * formatting therefore happens while the table is initialised, before the first comparison. A
 * small record and an enum defined here exercise the argument conversions that need a user type.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace bridge::util {
namespace {

using namespace std::chrono_literals;

struct Endpoint {
  std::string host;
  int port;
};
// Argument-dependent lookup finds this overload, which is what makes HasGoValue true for Endpoint.
// It must stay in the same namespace as the struct; without it, From would reach its
// static_assert. It supplies only the "{h 443}" part, and fromPointer puts the "&" in front for
// pointers.
std::string GoValue(const Endpoint& e) { return Sprintf("{%v %v}", e.host, e.port); }

// Has no GoValue, so From casts it to its underlying integer: Red prints 0 and Green 1.
enum class Color { Red, Green };

TEST(Sprintf, VerbsOfScalars) {
  struct Case {
    std::string_view name;
    // Both are owning strings, so a row stays valid after the temporaries passed to Sprintf are
    // gone.
    std::string got, want;
  };
  // Several rows pin boundaries. A sign counts towards the width, so -42 with %05d gives -0042.
  // %.0f of 2.5 gives 2, the even neighbour. %v keeps 123456 and 0.0001 plain but switches to an
  // exponent at 1e+06 and 1e-05. 0.1f must print 0.1, which depends on From passing 32 bits along
  // with the widened value.
  const Case cases[] = {
      {"text", Sprintf("%s|%v", "abc", std::string("def")), "abc|def"},
      {"left pad", Sprintf("[%-6s]", "ab"), "[ab    ]"},
      {"right pad", Sprintf("[%6s]", "ab"), "[    ab]"},
      {"pad counts runes", Sprintf("[%-4s]", "\xc2\xb5s"), "[\xc2\xb5s  ]"},
      {"precision cuts text", Sprintf("%.2s", "abc"), "ab"},
      {"int", Sprintf("%d %v", 42, -7), "42 -7"},
      {"int widths", Sprintf("[%5d][%-5d][%05d][%+d]", 42, 42, -42, 3), "[   42][42   ][-0042][+3]"},
      {"int64 extremes",
       Sprintf("%d %d", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {"small ints", Sprintf("%v %v %v", std::int8_t{-3}, std::uint8_t{200}, std::uint16_t{7}), "-3 200 7"},
      {"hex of int", Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {"octal binary", Sprintf("%o %b %#o", 8, 5, 8), "10 101 010"},
      {"bool", Sprintf("%t %v", true, false), "true false"},
      {"percent", Sprintf("100%%"), "100%"},
      {"float f", Sprintf("%f %.2f %.0f (%8.3f)", 1.5, 3.14159, 2.5, -1.0), "1.500000 3.14 2 (  -1.000)"},
      {"float v", Sprintf("%v %v %v %v %v", 1.5, 1e6, 123456.0, 0.0001, 1e-5),
       "1.5 1e+06 123456 0.0001 1e-05"},
      {"float v more", Sprintf("%v %v %v %v", 1234567.0, 0.1, 100.0, -2.0), "1.234567e+06 0.1 100 -2"},
      {"float32", Sprintf("%v", 0.1f), "0.1"},
      {"float special",
       Sprintf("%v %v %v %f", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 0.0),
       "+Inf -Inf NaN 0.000000"},
      {"float e", Sprintf("%e %.2e", 123456.789, 0.000123), "1.234568e+05 1.23e-04"},
      {"rune", Sprintf("%q %c %v %U", 'x', 'y', 'A', U'\u00e9'), "'x' y 65 U+00E9"},
      {"rune quote escapes", Sprintf("%q %q %q", '\'', '\n', '"'), "'\\'' '\\n' '\"'"},
      {"enum as integer", Sprintf("%v %d", Color::Green, Color::Red), "1 0"},
      {"star width", Sprintf("[%*d][%-*d]", 4, 7, 3, 1), "[   7][1  ]"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; EXPECT_EQ does not stop the loop, so later rows
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sprintf, QuoteAndHex) {
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  // Converts to a span, so From takes the Bytes branch before the general range branch. The
  // leading zero shows that hex keeps two digits per byte: 00ab10, while %v prints 0 171 16.
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0x10};
  const Case cases[] = {
      {"plain", Sprintf("%q", "abc"), "\"abc\""},
      {"escapes", Sprintf("%q", "a\"b\\c\nd\te\rf"), "\"a\\\"b\\\\c\\nd\\te\\rf\""},
      {"control bytes", Sprintf("%q", std::string("\x01\x7f\a", 3)), "\"\\x01\\x7f\\a\""},
      {"invalid utf8", Sprintf("%q", "a\xff"), "\"a\\xff\""},
      {"printable utf8 kept", Sprintf("%q", "caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"non-printable runes", Sprintf("%q", "\xc2\xa0\xe2\x80\x8b\xf3\xb0\x80\x80"),
       "\"\\u00a0\\u200b\\U000f0000\""},
      {"plus flag is ascii only", Sprintf("%+q", "\xc3\xa9"), "\"\\u00e9\""},
      {"width applies to quoted", Sprintf("[%-6q]", "a"), "[\"a\"   ]"},
      {"hex of text", Sprintf("%x %X", "hi\xff", "hi"), "6869ff 6869"},
      {"hex of bytes", Sprintf("%x", bytes), "00ab10"},
      {"hex flags", Sprintf("%#x|% x", "ab", "ab"), "0x6162|61 62"},
      {"bytes v", Sprintf("%v %s", bytes, std::vector<std::uint8_t>{'o', 'k'}), "[0 171 16] ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
}

TEST(Sprintf, ErrorsRecordsAndContainers) {
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  const Endpoint ep{"h", 443};
  const auto shared = std::make_shared<Endpoint>(Endpoint{"s", 8443});
  const std::shared_ptr<Endpoint> nullShared;
  const Endpoint* nullRaw = nullptr;
  const std::optional<int> none;
  // Inserted out of order on purpose: std::map iterates by key, so the output is a:1 before b:2.
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  // An empty Error and null pointers all become Nil, hence the same <nil>. Durations are cast to a
  // nanosecond count, so 2s with %d is 2000000000.
  const Case cases[] = {
      {"error", Sprintf("failed: %v", Error("boom")), "failed: boom"},
      {"error s and q", Sprintf("%s %q", Error("x"), Error("y")), "x \"y\""},
      {"empty error", Sprintf("%v", Error()), "<nil>"},
      {"error with wrong verb", Sprintf("Error writing to datadog : %t", Error("broken pipe")),
       "Error writing to datadog : %!t(*errors.errorString=&{broken pipe})"},
      {"record", Sprintf("%v", ep), "{h 443}"},
      {"record pointer", Sprintf("%v %v", &ep, shared), "&{h 443} &{s 8443}"},
      {"null references", Sprintf("%v %v %v", nullShared, nullRaw, nullptr), "<nil> <nil> <nil>"},
      {"optional", Sprintf("%v %v", none, std::optional<int>(3)), "<nil> 3"},
      {"vector", Sprintf("%v %q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}),
       "[a b] [\"a\" \"b\"]"},
      {"empty vector", Sprintf("%v", std::vector<int>{}), "[]"},
      {"vector of records", Sprintf("%v", std::vector<Endpoint>{ep, ep}), "[{h 443} {h 443}]"},
      {"map", Sprintf("%v", m), "map[a:1 b:2]"},
      {"duration", Sprintf("%v %s %d", 90s, 5min, 2s), "1m30s 5m0s 2000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sprintf, MismatchesLikeGo) {
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  // The type names come from FmtArg: a 4-byte signed integer is int, an 8-byte one int64. Nil
  // carries no type name, so its mismatch text is just <nil>, with no "type=" part. An Error left
  // over as an extra argument shows its plain text, unlike the &{...} form it gets under a wrong
  // verb.
  const Case cases[] = {
      {"missing", Sprintf("a %v b %d", 1), "a 1 b %!d(MISSING)"},
      {"extra", Sprintf("x", 1, "s"), "x%!(EXTRA int=1, string=s)"},
      {"extra error shows its text", Sprintf("", Error("e")), "%!(EXTRA *errors.errorString=e)"},
      {"int as text", Sprintf("%s", 5), "%!s(int=5)"},
      {"text as int", Sprintf("%d", "x"), "%!d(string=x)"},
      {"bool as int", Sprintf("%d", true), "%!d(bool=true)"},
      {"int as bool", Sprintf("%t", std::int64_t{1}), "%!t(int64=1)"},
      {"nil with d", Sprintf("%d", nullptr), "%!d(<nil>)"},
      {"no verb", Sprintf("abc%"), "abc%!(NOVERB)"},
      {"unknown verb", Sprintf("%z", 3), "%!z(int=3)"},
      {"type verb", Sprintf("%T %T", 1.0, "s"), "float64 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace bridge::util
